#include "providers/minimax_contract.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/value_json.hpp"
#include "providers/fal_extended_models.hpp"

namespace tessary::providers {
namespace minimax_contract {

using core::Json;

// Set to something: not null, and not an empty text, list or object.
bool non_empty(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

Json param_json(const core::Mapping& params, std::string_view name) {
  const core::Value* value = params.find(name);
  return value == nullptr ? Json() : core::json_ready(*value);
}

std::string spaced(std::string field) {
  std::replace(field.begin(), field.end(), '_', ' ');
  return field;
}

}  // namespace minimax_contract

namespace mmc = minimax_contract;

MiniMaxContract::MiniMaxContract(const core::Json& document) {
  const auto malformed = [] { throw ValueError("MiniMax contract document is malformed"); };
  if (!document.is_object() || document.empty()) malformed();
  for (const auto& [model, entry] : document.items()) {
    if (model.empty() || !entry.is_object()) malformed();
    const auto routes = entry.find("routes");
    if (routes == entry.end() || !routes->is_object() || routes->empty()) malformed();
    for (const auto& [kind, route] : routes->items()) {
      if (kind != "text-to-video" && kind != "image-to-video" && kind != "reference-to-video") malformed();
      if (!route.is_object() || !route.value("endpoint", core::Json()).is_string() ||
          !route.value("input", core::Json()).is_object()) {
        malformed();
      }
    }
    models_.push_back(model);
  }
  document_ = std::make_shared<const core::Json>(document);
}

bool MiniMaxContract::is_model(std::string_view model) const noexcept {
  return std::find(models_.begin(), models_.end(), model) != models_.end();
}

FalRequest MiniMaxContract::arguments(std::string_view model, std::string_view mode, const core::Mapping& params,
                                      std::string_view prompt, const std::vector<std::string>& image_urls,
                                      const std::optional<std::string>& end_image_url) const {
  using mmc::Json;
  const bool image_mode = mode == "image";
  bool reference = image_urls.size() > (image_mode ? 1u : 0u);
  for (const char* name :
       {"reference_video_urls", "reference_audio_urls", "reference_conditions", "middle_image_url"}) {
    reference = reference || mmc::non_empty(mmc::param_json(params, name));
  }
  const std::string kind = reference ? "reference-to-video" : image_mode ? "image-to-video" : "text-to-video";
  const Json& entry = document_->contains(std::string(model)) ? (*document_)[std::string(model)] : Json::object();
  const Json routes = entry.value("routes", Json::object());
  if (!routes.contains(kind) || !routes[kind].is_object()) {
    throw ValueError("This MiniMax model does not support connected References.");
  }
  const Json& route = routes[kind];
  const Json properties = route["input"].value("properties", Json::object());
  const auto declared = [&](const char* field) { return properties.contains(field); };

  Json args = Json::object();
  args["prompt"] = std::string(prompt);
  static const std::set<std::string, std::less<>> placed = {"prompt",        "image_url",       "image_urls",
                                                            "end_image_url", "start_image_url", "reference_image_urls"};
  for (const auto& [field, schema] : properties.items()) {
    if (placed.contains(field)) continue;
    Json value = mmc::param_json(params, field);
    if (value.is_null() && schema.is_object()) value = schema.value("default", Json());
    if (field == "seed" && value == -1) continue;
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
    if (field == "aspect_ratio" && value == "auto") value = reference ? "adaptive" : "16:9";
    args[field] = std::move(value);
  }

  if (reference) {
    std::size_t first_reference = 0;
    if (image_mode && !image_urls.empty() && declared("image_url")) {
      args["image_url"] = image_urls.front();
      first_reference = 1;
    }
    const std::vector<std::string> rest(image_urls.begin() + static_cast<std::ptrdiff_t>(first_reference),
                                        image_urls.end());
    if (rest.size() > 9) throw ValueError("MiniMax accepts at most nine reference images.");
    if (!rest.empty()) args["reference_image_urls"] = rest;
  } else if (!image_urls.empty()) {
    args[declared("start_image_url") ? "start_image_url" : "image_url"] = image_urls.front();
  }
  if (end_image_url) {
    if (!declared("end_image_url")) throw ValueError("This MiniMax route does not accept an end frame.");
    args["end_image_url"] = *end_image_url;
  }
  for (const auto& [param, target] : {std::pair{"start_frame_url", "image_url"}, {"end_frame_url", "end_image_url"}}) {
    const Json url = mmc::param_json(params, param);
    if (!mmc::non_empty(url) || !url.is_string()) continue;
    if (!declared(target)) throw ValueError("Frame URL conditioning is unsupported on this MiniMax route.");
    if (args.contains(target)) throw ValueError("Use either a connected frame or a frame URL, not both.");
    args[target] = url;
  }

  // Values the checks below read: the argument, else the node parameter.
  const auto setting = [&](const char* name) {
    return args.contains(name) ? args[name] : mmc::param_json(params, name);
  };
  const Json duration_value = setting("duration");
  const double duration =
      duration_value.is_number() && !duration_value.is_boolean() ? duration_value.get<double>() : 5.0;
  if (mmc::non_empty(setting("target_audio_url")) && duration < 2) {
    throw ValueError("MiniMax audio conditioning requires at least two seconds.");
  }
  if (reference) {
    std::size_t total = 0;
    for (const char* name : {"reference_image_urls", "reference_video_urls", "reference_audio_urls"}) {
      const Json list = setting(name);
      if (list.is_array()) total += list.size();
    }
    if (total > 12) throw ValueError("MiniMax accepts at most twelve combined references.");
    if (mmc::non_empty(setting("reference_conditions")) && total > 0) {
      throw ValueError("Ordered reference conditions cannot be combined with separate reference lists.");
    }
  }
  if (mmc::non_empty(setting("middle_image_url"))) {
    if (!args.contains("image_url") || !args.contains("end_image_url")) {
      throw ValueError("A middle frame requires start and end frames.");
    }
    const Json resolution = setting("resolution");
    if (resolution != "480P" && resolution != "768P") throw ValueError("A middle frame requires 480P or 768P.");
    const Json time = setting("middle_frame_time");
    const double at = time.is_number() && !time.is_boolean() ? time.get<double>() : 0.0;
    if (!(at > 0 && at < duration)) throw ValueError("Middle frame time must be inside the video duration.");
  }
  for (const auto& field : route["input"].value("required", Json::array())) {
    if (field.is_string() && !args.contains(field.get<std::string>())) {
      throw ValueError("MiniMax requires " + mmc::spaced(field.get<std::string>()) + ".");
    }
  }
  for (const auto& [field, value] : args.items()) {
    const auto schema = properties.find(field);
    if (schema != properties.end() && !FalExtendedModels::schema_valid(value, *schema, route)) {
      throw ValueError("MiniMax: unsupported " + field + " value.");
    }
  }
  return FalRequest{route["endpoint"].get<std::string>(), std::move(args)};
}

}  // namespace tessary::providers
