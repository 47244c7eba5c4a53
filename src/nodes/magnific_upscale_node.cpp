#include "nodes/magnific_upscale_node.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"
#include "graph/provider_node.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "nodes/direct_image_nodes.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/provider_prices.hpp"
#include "provider_frame/cloud_node_frame.hpp"
#include "provider_frame/paid_post.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/magnific_client.hpp"
#include "providers/param_values.hpp"
#include "providers/provider_transport.hpp"

namespace tessary::nodes {
namespace {

constexpr double SUBMIT_TIMEOUT_SECONDS = 60.0;

std::int64_t whole(const core::Mapping& params, std::string_view name, std::int64_t fallback) {
  return providers::clamp_whole(params, name, fallback, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max());
}

struct Submission {
  std::string endpoint;
  core::Json body;
};

Submission submission_of(const core::Mapping& params, const core::Mapping& inputs, std::string image) {
  const bool precision = providers::text_param(params, "mode", "creative") == "precision_v2";
  const std::string scale = providers::text_param(params, "scale_factor", "2x");
  const bool filter = providers::flag_param(params, "filter_nsfw", false);
  core::Json body = core::Json::object();
  body["image"] = std::move(image);
  if (precision) {
    std::string digits = scale;
    if (!digits.empty() && digits.back() == 'x') digits.pop_back();
    std::int64_t factor = 0;
    try {
      std::size_t used = 0;
      factor = std::stoll(digits, &used);
      if (used != digits.size()) throw ValueError("");
    } catch (const std::exception&) {
      throw ValueError("Magnific scale factor must be a whole number followed by x.");
    }
    body["scale_factor"] = factor;
    body["sharpen"] = whole(params, "sharpen", 7);
    body["smart_grain"] = whole(params, "smart_grain", 7);
    body["ultra_detail"] = whole(params, "ultra_detail", 30);
    body["flavor"] = providers::text_param(params, "flavor", "photo");
    body["filter_nsfw"] = filter;
    return {"image-upscaler-precision-v2", std::move(body)};
  }
  body["scale_factor"] = scale;
  body["optimized_for"] = providers::text_param(params, "optimized_for", "standard");
  const core::Value* prompt = inputs.find("prompt");
  if (prompt == nullptr || prompt->is_null()) prompt = providers::find_param(params, "prompt");
  body["prompt"] = prompt == nullptr || prompt->is_null() ? "" : core::strip_text(core::text_form(*prompt));
  for (const char* name : {"creativity", "hdr", "resemblance", "fractality"}) body[name] = whole(params, name, 0);
  body["engine"] = providers::text_param(params, "engine", "automatic");
  body["filter_nsfw"] = filter;
  return {"image-upscaler", std::move(body)};
}

}  // namespace

core::Value magnific_upscale_handler(const net::HttpClient& http, graph::NodeContext& context,
                                     const core::Mapping& params, const core::Mapping& inputs,
                                     const providers::JobClock& clock) {
  const core::Value* source = inputs.find("image");
  if (source == nullptr || !image_io::is_image_result(*source)) throw ValueError("Connect an Image input.");
  const image_io::ImageResult image = image_io::ImageResult::from_value(*source);
  const std::string data_url = provider_frame::encoded_image_data_url(context, image, true);
  const auto comma = data_url.find(',');
  Submission submission =
      submission_of(params, inputs, comma == std::string::npos ? data_url : data_url.substr(comma + 1));
  const std::string key = provider_frame::checked_provider_key(context, "magnific_api_key", "Magnific");
  const std::string base = http.endpoints().origins.magnific + "/v1/ai/" + submission.endpoint;
  const net::SendOptions request{.key_headers = {{"x-magnific-api-key", key}},
                                 .content_type = "application/json",
                                 .body = core::to_compact_json(submission.body),
                                 .timeout_seconds = SUBMIT_TIMEOUT_SECONDS};
  submission.body = nullptr;
  context.emit_progress(0.04, "Magnific: submitting upscale");
  const net::HttpResponse accepted = provider_frame::provider_post(context, http, "Magnific", base, request,
                                                                   provider_frame::SubmissionReport::when_sent);
  if (accepted.status >= 400) providers::provider_error(accepted, "Magnific upscale");
  const std::string task_id = providers::magnific_task_id(accepted.body);

  const std::string url = providers::magnific_wait_for_task(
      http, {.task_url = base + "/" + task_id,
             .key = key,
             .check_cancelled = [&context] { context.check_cancelled(); },
             .progress = [&context](double fraction,
                                    const std::string& message) { context.emit_progress(fraction, message); },
             .log = [&context](const std::string& line) { context.log(line); },
             .clock = clock});
  const providers::DecodedProviderImage decoded = providers::decode_generated_image(
      providers::download_result_bytes(http, url, "Magnific", [&context] { context.check_cancelled(); }), "Magnific");
  context.emit_progress(1.0, "Magnific: complete");
  image_io::ImageStore& store = context.services().image_store;
  return store
      .persist(decoded.pixels, {.space = image.space,
                                .icc = store.load_icc(image),
                                .has_alpha = decoded.has_alpha,
                                .name = fmt::format("magnific-{}.png", result_stem(image, "upscale")),
                                .provider_format = decoded.format,
                                .lossless = false})
      .to_value();
}

graph::NodeDefinitionPtr magnific_upscale_definition(std::shared_ptr<const net::HttpClient> http) {
  using graph::NodeFields;
  using graph::Param;
  using graph::Port;
  using graph::PortType;
  using graph::provider_node;
  return provider_node({.type_id = "magnific_upscale",
                        .label = "Magnific Upscale",
                        .category = "Upscale",
                        .behavior = graph::Behavior::MAP,
                        .version = "1",
                        .help_text = "Upscale through Magnific's direct public API with a personal API key. "
                                     "Kiv Balance remains unavailable until "
                                     "Magnific supplies an exact managed price contract.",
                        .generative = true})
      .slow()
      .inputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Image").map_many(),
                                             Port("prompt", PortType::TEXT, "Prompt").optional()})
      .outputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Image")})
      .params(std::vector<graph::ParamSchema>{
          Param::select("mode", "Mode", "creative", {"creative", "precision_v2"})
              .help("Creative can invent prompt-guided detail. Precision V2 prioritizes fidelity with sharpen, grain, "
                    "and "
                    "fine-detail controls."),
          Param::select("scale_factor", "Scale Factor", "2x", {"2x", "4x", "8x", "16x"})
              .help("The approximate BYOK estimate assumes a 2 MP input and is not an Kiv Balance quote. Magnific's "
                    "provider charge follows the real output size."),
          Param::select("optimized_for", "Optimized For", "standard",
                        {"standard", "soft_portraits", "hard_portraits", "art_n_illustration", "videogame_assets",
                         "nature_n_landscapes", "films_n_photography", "3d_renders", "science_fiction_n_horror"}),
          Param::text("prompt", "Prompt", "").help("Used only when no Prompt node is connected.").multiline(),
          Param::integer("creativity", "Creativity", 0).range(-10, 10), Param::integer("hdr", "HDR", 0).range(-10, 10),
          Param::integer("resemblance", "Resemblance", 0).range(-10, 10),
          Param::integer("fractality", "Fractality", 0).range(-10, 10),
          Param::select("engine", "Engine", "automatic",
                        {"automatic", "magnific_illusio", "magnific_sharpy", "magnific_sparkle"}),
          Param::integer("sharpen", "Sharpen", 7).range(0, 100),
          Param::integer("smart_grain", "Smart Grain", 7).range(0, 100),
          Param::integer("ultra_detail", "Ultra Detail", 30).range(0, 100),
          Param::select("flavor", "Precision Flavor", "photo", {"sublime", "photo", "photo_denoiser"}),
          Param::boolean("filter_nsfw", "Filter NSFW", false)})
      .set(&NodeFields::paid_estimator, ProviderPrices::magnific_cost)
      .handler([http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        return magnific_upscale_handler(*http, context, params, inputs);
      })
      .build();
}

}  // namespace tessary::nodes
