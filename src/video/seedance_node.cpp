#include "video/seedance_node.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "image_io/image_header.hpp"
#include "image_io/image_result.hpp"
#include "media/clip.hpp"
#include "media/media_probe.hpp"
#include "providers/fal_provider.hpp"
#include "providers/param_values.hpp"
#include "providers/provider_transport.hpp"
#include "video/fal_3d_node.hpp"
#include "video/internal/generator_declaring.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/video_handler_support.hpp"
#include "provider_frame/byteplus_requests.hpp"
#include "provider_frame/fal_subscription.hpp"
#include "provider_frame/paid_post.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Json;
using namespace internal;
using core::Mapping;
using core::Value;

namespace {

constexpr const char* CLIP_NAME = "byteplus-seedance";

// The input on `port` unless it is missing or null.
const Value* connected(const Mapping& inputs, std::string_view port) {
  const Value* value = inputs.find(port);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// The prompt input when the port has a value (null counts as empty), else
// the prompt parameter; trimmed.
std::string prompt_of(const Mapping& params, const Mapping& inputs) {
  if (const Value* input = inputs.find("prompt"); input != nullptr) {
    return input->is_null() ? std::string() : core::strip_text(core::text_form(*input));
  }
  return core::strip_text(providers::text_param(params, "prompt", ""));
}

fs::path input_folder(const executor::NodeContext& context) {
  return internal::video_cache_folder(context, "provider-inputs");
}

bool is_hosted(const Value& value) {
  return value.is_text() && (value.as_text().starts_with("https://") || value.as_text().starts_with("data:"));
}

// The width and height of the first asset: an image value's own, or a local
// file's header; zeros when there is nothing to read them from.
std::pair<std::int64_t, std::int64_t> asset_size(const executor::NodeContext& context, const Value& asset) {
  if (image_io::is_image_result(asset)) {
    const image_io::ImageResult image = image_io::ImageResult::from_value(asset);
    return {image.width, image.height};
  }
  if (is_hosted(asset) || (!asset.is_text() && asset.kind() != Value::Kind::Path)) return {0, 0};
  const auto header = image_io::read_image_header(path_for_image(context, asset, input_folder(context)));
  return header ? std::pair{header->width, header->height} : std::pair<std::int64_t, std::int64_t>{0, 0};
}

struct Seedance {
  std::string mode;
  std::shared_ptr<const net::HttpClient> http;
  std::shared_ptr<const providers::BytePlusProfiles> profiles;
  providers::JobClock clock;
  // Model id -> BytePlus provider model, for the profiles' Seedance family.
  std::vector<std::pair<std::string, std::string>> models;

  const std::string* provider_model(const std::string& model) const {
    const auto found =
        std::find_if(models.begin(), models.end(), [&](const auto& entry) { return entry.first == model; });
    return found == models.end() ? nullptr : &found->second;
  }

  Value run(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) const;
};

Value Seedance::run(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) const {
  const std::string model = providers::text_param(params, "model", "seedance-2");
  const std::string* provider = provider_model(model);
  if (provider == nullptr) throw ValueError("Unsupported direct Seedance model.");
  if (!http) throw RuntimeError("The direct Seedance nodes need the service's HTTP client, which is not available.");
  const std::string prompt = prompt_of(params, inputs);

  // The assets in the order they are sent: the start image, then the
  // references, or the end frame.
  std::vector<Value> assets;
  const Value* start = connected(inputs, "image");
  if (mode == "image") {
    if (start == nullptr) throw ValueError("Image to Video requires a start image");
    assets.push_back(*start);
  } else if (mode != "text") {
    throw ValueError("Unsupported Seedance mode.");
  }
  std::vector<image_io::ImageResult> references;
  if (const Value* given = connected(inputs, "references")) references = image_io::normalize_references(*given);
  const Value* end = connected(inputs, "end_image");
  std::string request_mode = mode;
  if (!references.empty()) {
    if (end != nullptr) throw ValueError("Seedance references cannot be combined with an end frame.");
    for (const auto& reference : references) assets.push_back(reference.to_value());
    request_mode = "reference";
  } else if (end != nullptr) {
    if (mode == "text") throw ValueError("An end frame requires a start image.");
    assets.push_back(*end);
  }

  // Refused here, before any image is read: settings, prompt, image count.
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    urls.push_back(fmt::format("https://placeholder.invalid/seedance-input-{}.png", i));
  }
  (void)profiles->video_request(model, request_mode, params, prompt, urls);

  Mapping adjusted = params;
  if (mode == "image") {
    std::string aspect;
    if (const Value* asked = params.find("aspect_ratio"); asked != nullptr) {
      aspect = core::text_form(*asked);
    } else {
      const Json profile = profiles->execution_profile(model).value_or(Json::object());
      aspect = profile.value("defaults", Json::object()).value("aspect_ratio", "");
    }
    if (aspect == "auto") {
      const auto [width, height] = asset_size(context, assets.front());
      adjusted.set("aspect_ratio", Value(providers::nearest_seedance_aspect_ratio(width, height)));
    }
  }

  urls.clear();
  for (const Value& asset : assets) {
    context.check_cancelled();
    urls.push_back(asset_data_url(context, asset));
  }
  const Json body = profiles->video_request(model, request_mode, adjusted, prompt, urls);
  urls.clear();
  urls.shrink_to_fit();
  context.check_cancelled();
  const std::string key = provider_frame::provider_key(context, "byteplus_api_key", "BytePlus");

  context.emit_progress(0.05, "BytePlus Seedance: submitting");
  const Json created = provider_frame::byteplus_post_json(context, *http, providers::BYTEPLUS_TASKS_PATH, body, key);
  const std::string task_id = providers::byteplus_task_id(created);
  (void)providers::byteplus_task_path(task_id);
  context.log(fmt::format("BytePlus Seedance task {} created", task_id));
  context.emit_progress(0.14, "BytePlus Seedance: project sent, waiting for provider");

  const Json task = providers::byteplus_wait_for_task(
      *http, {.task_id = task_id,
              .key = key,
              .label = "BytePlus Seedance",
              .on_status =
                  [&context](const std::string& status) {
                    context.emit_progress(0.35, "BytePlus Seedance: " + status);
                  },
              .log = [&context](const std::string& line) { context.log(line); },
              .clock = clock});
  const Json content = task.value("content", Json());
  const Json video_url = content.is_object() ? content.value("video_url", Json()) : Json();
  if (!video_url.is_string()) throw RuntimeError("BytePlus Seedance result did not include a video URL");

  context.emit_progress(0.82, "BytePlus Seedance: provider complete, receiving video");
  const fs::path stored = provider_frame::byteplus_download_video(context, *http, video_url.get<std::string>(),
                                                             {.task_id = task_id, .clock = clock});
  const media::MediaSource source =
      media::probe_source(stored, context.tool("ffprobe"), internal::cancel_check(context));

  Json provider_record = Json::object();
  provider_record["name"] = "BytePlus";
  provider_record["task_id"] = task_id;
  provider_record["model"] = *provider;
  provider_record["usage"] = seedance_usage(task.value("usage", Json()));
  const Value metadata = core::freeze_json(core::value_from_json(Json{{"provider", std::move(provider_record)}}));
  const media::Clip clip = media::source_clip(source, CLIP_NAME, metadata.as_frozen());
  context.emit_progress(1.0, "BytePlus Seedance: complete");
  return internal::clip_output(clip);
}

}  // namespace

std::string asset_data_url(const executor::NodeContext& context, const Value& value) {
  if (is_hosted(value)) return providers::byteplus_image_data_url(value.as_text());
  if (!image_io::is_image_result(value) && !value.is_text() && value.kind() != Value::Kind::Path) {
    throw TypeError("Seedance inputs must be images");
  }
  return providers::byteplus_file_data_url(path_for_image(context, value, input_folder(context)));
}

Json seedance_usage(const Json& usage) {
  Json kept = Json::object();
  if (!usage.is_object()) return kept;
  for (const char* name : {"total_tokens", "completion_tokens"}) {
    const auto found = usage.find(name);
    if (found == usage.end() || !found->is_number_integer()) continue;
    if (found->is_number_unsigned() || found->get<std::int64_t>() >= 0) kept[name] = *found;
  }
  return kept;
}

graph::NodeHandler seedance_handler(std::string mode, std::shared_ptr<const net::HttpClient> http,
                                    std::shared_ptr<const providers::BytePlusProfiles> profiles,
                                    providers::JobClock clock) {
  auto seedance = std::make_shared<Seedance>();
  seedance->mode = std::move(mode);
  seedance->http = std::move(http);
  seedance->clock = std::move(clock);
  for (const auto& model : profiles->execution_models("seedance")) {
    const auto profile = profiles->execution_profile(model);
    seedance->models.emplace_back(model, profile ? profile->value("provider_model", "") : "");
  }
  seedance->profiles = std::move(profiles);
  return [seedance = std::shared_ptr<const Seedance>(std::move(seedance))](
             graph::NodeContext& context, const Mapping& params, const Mapping& inputs) -> Value {
    return seedance->run(context, params, inputs);
  };
}

graph::NodeDefinitionPtr seedance_generator_definition(const VideoPricesPtr& prices, std::string type_id,
                                                       std::string label, VideoMode mode,
                                                       std::shared_ptr<const net::HttpClient> http) {
  if (!http) http = std::make_shared<const net::HttpClient>();
  return internal::video_generator(*prices, std::move(type_id), std::move(label), mode, internal::VideoRoute::DIRECT)
      .set(&NodeFields::paid_estimator,
           graph::CostEstimator([prices](const core::Mapping& params) { return prices->seedance_cost(params); }))
      .handler(seedance_handler(mode == VideoMode::IMAGE ? "image" : "text", std::move(http), prices->models().byteplus))
      .build();
}

}  // namespace tessary::video
