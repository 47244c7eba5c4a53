#include "nodes/krea_nodes.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"
#include "graph/provider_node.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "nodes/cloud_image_tools.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/provider_prices.hpp"
#include "provider_frame/cloud_node_frame.hpp"
#include "provider_frame/paid_post.hpp"
#include "providers/cloud_edit.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/param_values.hpp"
#include "providers/provider_transport.hpp"

namespace tessary::nodes {
namespace {

constexpr std::size_t MAX_STYLE_REFERENCES = 10;
constexpr std::size_t MAX_STYLE_IDS = 10;
constexpr double GENERATE_TIMEOUT_SECONDS = 120.0;

// The endpoint suffix of each Krea 2 model.
const std::map<std::string, std::string, std::less<>>& krea_models() {
  static const std::map<std::string, std::string, std::less<>> models{
      {"krea-2-medium", "medium"}, {"krea-2-large", "large"}, {"krea-2-medium-turbo", "medium-turbo"}};
  return models;
}

// The style ids: the text split at commas, pieces trimmed, empty ones
// dropped, the first ten kept.
std::vector<std::string> style_ids(const std::string& text) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start <= text.size() && ids.size() < MAX_STYLE_IDS) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string piece = core::strip_text(std::string_view(text).substr(start, comma - start));
    if (!piece.empty()) ids.push_back(std::move(piece));
    start = comma + 1;
  }
  return ids;
}

// The generation body's members that every image of an item shares.
struct GenerationShared {
  std::string prompt;
  std::string model;
  std::string suffix;
  core::Json settings = core::Json::object();  // aspect ratio .. movement, in order
  std::int64_t seed = -1;
  core::Json style_references = core::Json::array();
  core::Json styles = core::Json::array();
  core::Json moodboards = core::Json::array();
  std::int64_t count = 1;
};

core::Json generation_body(const GenerationShared& shared, std::int64_t index) {
  core::Json body = core::Json::object();
  body["prompt"] = shared.prompt;
  for (const auto& [name, value] : shared.settings.items()) body[name] = value;
  if (shared.seed >= 0) body["seed"] = shared.seed + index;
  if (!shared.style_references.empty()) body["image_style_references"] = shared.style_references;
  if (!shared.styles.empty()) body["styles"] = shared.styles;
  if (!shared.moodboards.empty()) body["moodboards"] = shared.moodboards;
  return body;
}

GenerationShared generation_settings(const core::Mapping& params, std::string prompt) {
  GenerationShared shared;
  shared.prompt = std::move(prompt);
  shared.model = providers::text_param(params, "model", "krea-2-medium");
  const auto found = krea_models().find(shared.model);
  if (found == krea_models().end()) throw ValueError("Unsupported Krea image model.");
  shared.suffix = found->second;
  shared.settings["aspect_ratio"] = providers::text_param(params, "aspect_ratio", "1:1");
  shared.settings["resolution"] = "1K";
  shared.settings["creativity"] = providers::text_param(params, "creativity", "low");
  for (const char* name : {"intensity", "complexity", "movement"}) {
    shared.settings[name] = providers::clamp_whole(params, name, 0, -100, 100);
  }
  shared.seed = providers::clamp_whole(params, "seed", -1, std::numeric_limits<std::int64_t>::min() / 2,
                                       std::numeric_limits<std::int64_t>::max() / 2);
  shared.count = providers::clamp_whole(params, "num_images", 1, 1, 4);
  const double style_strength = std::clamp(number_param(params, "style_strength", 1.0), -1.0, 1.0);
  for (const auto& id : style_ids(providers::text_param(params, "style_ids", ""))) {
    shared.styles.push_back(core::Json{{"id", id}, {"strength", style_strength}});
  }
  const std::string moodboard = core::strip_text(providers::text_param(params, "moodboard_id", ""));
  if (!moodboard.empty()) {
    shared.moodboards.push_back(core::Json{
        {"id", moodboard}, {"strength", std::clamp(number_param(params, "moodboard_strength", 0.23), 0.0, 1.0)}});
  }
  return shared;
}

// Generates, waits for and stores image `index` of the item.
image_io::ImageResult generate_one(const net::HttpClient& http, graph::NodeContext& context, const std::string& key,
                                   const GenerationShared& shared, std::int64_t index,
                                   const providers::JobClock& clock) {
  const double count = static_cast<double>(shared.count);
  const net::SendOptions request{.key_headers = {{"Authorization", "Bearer " + key}},
                                 .content_type = "application/json",
                                 .body = core::to_compact_json(generation_body(shared, index)),
                                 .timeout_seconds = GENERATE_TIMEOUT_SECONDS};
  context.emit_progress(static_cast<double>(index) / count,
                        fmt::format("Krea {}: generating image {}/{}", shared.model, index + 1, shared.count));
  const net::HttpResponse answer = provider_frame::provider_post(
      context, http, "Krea",
      providers::krea_api_base(http.endpoints().origins) + "/generate/image/krea/krea-2/" + shared.suffix, request,
      provider_frame::SubmissionReport::when_sent);
  if (answer.status >= 400) providers::krea_error(answer.status, answer.body, "image generation");
  std::string job_id;
  try {
    const core::Json body = core::parse_json(answer.body);
    if (body.is_object() && body.contains("job_id") && body["job_id"].is_string()) job_id = body["job_id"];
  } catch (const ValueError&) {
    job_id.clear();
  }
  if (!providers::is_krea_id(job_id)) throw RuntimeError("Krea returned no job id.");
  const providers::CloudProgress slot = [&context, index, count](double done, double total,
                                                                 const std::string& message) {
    context.emit_progress((static_cast<double>(index) + done / std::max(1.0, total)) / count, message);
  };
  const std::string url =
      providers::krea_wait_for_job(http, job_id, key, providers::KREA_JOB_TIMEOUT_SECONDS, slot, clock);
  const cv::Mat bgr = providers::krea_download_bgr(http, url);
  cv::Mat bgra;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  image_io::ImageResult image =
      context.services().image_store.persist(bgra, {.space = "srgb",
                                                    .icc = std::nullopt,
                                                    .has_alpha = false,
                                                    .name = fmt::format("{}-{}.png", shared.model, index + 1),
                                                    .provider_format = "png",
                                                    .lossless = false});
  provider_frame::announce_artifact(context, image);
  return image;
}

}  // namespace

core::Value skin_krea_handler(const net::HttpClient& http, graph::NodeContext& context, const core::Mapping& params,
                              const core::Mapping& inputs, const providers::JobClock& clock) {
  const providers::CloudInputs loaded = provider_frame::cloud_inputs(context, inputs, &params);
  const std::string key = provider_frame::checked_provider_key(context, "krea_api_key", "Krea");
  const std::vector<bool> lossless = provider_frame::provider_lossless_inputs(context, inputs);
  providers::KreaEnhanceOptions options{.settings = {.prompt = loaded.prompt,
                                                     .strength = number_param(params, "strength", 0.35),
                                                     .clarity = number_param(params, "clarity", 4.0),
                                                     .resemblance = number_param(params, "resemblance", 1.5),
                                                     .sharpness = number_param(params, "sharpness", 0.5),
                                                     .scale = number_param(params, "scale", 1.0),
                                                     .seed = integer_param(params, "seed", -1)},
                                        .match_color = providers::flag_param(params, "match_color", true),
                                        // Neither is declared, so their fallbacks always hold: the whole image
                                        // is enhanced, without a face crop or a soft mask.
                                        .crop_face = providers::flag_param(params, "crop_face", false),
                                        .progress = provider_frame::cloud_progress(context),
                                        .use_soft_mask = providers::flag_param(params, "use_soft_mask", false),
                                        .lossless = !lossless.empty() && lossless.front(),
                                        .clock = clock};
  const cv::Mat enhanced = providers::enhance_with_krea_api(http, loaded.bgr, key, options);
  return provider_frame::cloud_result(context, loaded.primary, loaded.alpha, enhanced, "krea", "png").to_value();
}

core::Value krea_text_to_image_handler(const net::HttpClient& http, graph::NodeContext& context,
                                       const core::Mapping& params, const core::Mapping& inputs,
                                       const providers::JobClock& clock) {
  const core::Value* prompt_input = inputs.find("prompt");
  std::string prompt =
      prompt_input != nullptr && !prompt_input->is_null() ? core::strip_text(core::text_form(*prompt_input)) : "";
  if (prompt.empty()) throw ValueError("Connect a Prompt node with text.");
  const std::string key = provider_frame::checked_provider_key(context, "krea_api_key", "Krea");
  GenerationShared shared = generation_settings(params, std::move(prompt));
  std::vector<image_io::ImageResult> references;
  if (const core::Value* connected = inputs.find("reference"); connected != nullptr) {
    references = image_io::normalize_references(*connected);
  }
  if (references.size() > MAX_STYLE_REFERENCES) references.resize(MAX_STYLE_REFERENCES);
  const std::vector<bool> lossless = provider_frame::provider_lossless_inputs(context, inputs);
  const double reference_strength = std::clamp(number_param(params, "style_reference_strength", 0.5), 0.0, 1.0);

  std::vector<std::string> assets;
  core::List stored;
  try {
    for (std::size_t i = 0; i < references.size(); ++i) {
      const cv::Mat bgr = image_io::split_bgr_alpha_u8(context.services().image_store.load(references[i])).bgr;
      const providers::KreaAsset asset =
          providers::krea_upload_asset(http, bgr, key, i < lossless.size() && lossless[i]);
      assets.push_back(asset.id);
      shared.style_references.push_back(core::Json{{"url", asset.image_url}, {"strength", reference_strength}});
    }
    context.check_cancelled();
    for (std::int64_t index = 0; index < shared.count; ++index) {
      // A cancel stops the images not yet asked for; a job already sent runs on.
      if (index > 0) context.check_cancelled();
      stored.push_back(generate_one(http, context, key, shared, index, clock).to_value());
    }
    context.emit_progress(1.0, fmt::format("Krea {}: complete", shared.model));
  } catch (...) {
    for (const auto& id : assets) providers::krea_delete_asset(http, id, key);
    throw;
  }
  for (const auto& id : assets) providers::krea_delete_asset(http, id, key);
  return core::Value(std::move(stored));
}

graph::NodeDefinitionPtr skin_krea_definition(std::shared_ptr<const net::HttpClient> http) {
  return provider_node({.type_id = "skin_krea",
                        .label = "Image to Image, Krea Enhance",
                        .behavior = graph::Behavior::MAP,
                        .version = "2",
                        .help_text = "Krea Enhance API skin restoration. Cached results cost zero on rerun."})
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
      .handler([http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        return skin_krea_handler(*http, context, params, inputs);
      })
      .build();
}

graph::NodeDefinitionPtr krea_text_to_image_definition(std::shared_ptr<const net::HttpClient> http) {
  return provider_node({.type_id = "krea_text_to_image",
                        .label = "Text to Image, Krea",
                        .behavior = graph::Behavior::EXPAND,
                        .version = "1",
                        .help_text = "Generate through Krea's direct Krea 2 API. References guide style and the "
                                     "original files remain untouched."})
      .slow()
      .inputs(std::vector<graph::PortSchema>{
          Port("prompt", PortType::TEXT, "Prompt").optional(),
          Port("reference", PortType::REFERENCES, "References").optional().accepts_many().collect_many()})
      .output(Port("image", PortType::IMAGE, "Images").many())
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
      .handler([http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        return krea_text_to_image_handler(*http, context, params, inputs);
      })
      .build();
}

}  // namespace tessary::nodes
