#include "video/video_prices.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "image_io/image_result.hpp"
#include "providers/param_values.hpp"

namespace tessary::video {
namespace {

using core::Decimal;
using core::Mapping;
using core::Value;
using providers::decimal_param;
using providers::flag_param;
using providers::text_param;

Decimal usd(std::string_view text) { return Decimal::parse(text); }

void add_unique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// A MiniMax rate row: resolution text (compared exactly) to US dollars per
// second; a resolution outside the row takes its "768P" rate.
struct MiniMaxRate {
  std::string_view resolution;
  std::string_view usd;
};
constexpr std::array<MiniMaxRate, 4> MINIMAX_H3{{{"480P", "0.05"}, {"768P", "0.06"}, {"2K", "0.13"}, {"4K", "0.16"}}};
constexpr std::array<MiniMaxRate, 3> MINIMAX_TURBO{{{"480P", "0.025"}, {"768P", "0.04"}, {"1080P", "0.08"}}};
constexpr std::array<MiniMaxRate, 3> MINIMAX_OTHER{{{"480P", "0.05"}, {"768P", "0.08"}, {"1080P", "0.16"}}};

template <std::size_t N>
Decimal minimax_rate(const std::array<MiniMaxRate, N>& row, const std::string& resolution) {
  std::string_view fallback;
  for (const auto& rate : row) {
    if (rate.resolution == resolution) return usd(rate.usd);
    if (rate.resolution == "768P") fallback = rate.usd;
  }
  return usd(fallback);
}

// Whether a `references` value holds an image; walks nested lists without
// recursion. A single value that is not a collection (an image, or a value
// not known yet while planning) holds one.
bool holds_reference(const Value& root) {
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* value = stack.back();
    stack.pop_back();
    if (value->is_null()) continue;
    if (image_io::is_reference_collection(*value)) {
      if (!image_io::ReferenceCollection::from_value(*value).items.empty()) return true;
    } else if (value->kind() == Value::Kind::List || value->kind() == Value::Kind::Tuple) {
      const auto& items = value->kind() == Value::Kind::List ? value->as_list() : value->as_tuple().items;
      for (const auto& item : items) stack.push_back(&item);
    } else {
      return true;
    }
  }
  return false;
}

void check_tripo_quality(const std::string& quality) {
  if (quality != "standard" && quality != "detailed") throw ValueError("Tripo quality must be standard or detailed.");
}

}  // namespace

VideoPrices::VideoPrices(providers::ProviderModelsPtr models, std::shared_ptr<const providers::MiniMaxContract> minimax)
    : models_(std::move(models)), minimax_(std::move(minimax)) {
  profile_video_models_ = models_->fal_profiles->models_for("text_to_video");
  for (const char* model : {"seedance-2.5", "seedance-2", "seedance-2-fast", "seedance-2-mini", "kling-o3-standard",
                            "kling-o3-pro", "kling-v3-pro", "veo-3.1"}) {
    add_unique(fal_video_models_, model);
  }
  for (const auto& model : minimax_->models()) add_unique(fal_video_models_, model);
  add_unique(fal_video_models_, "sora-2");
  add_unique(fal_video_models_, "sora-2-pro");
  for (const auto& model : profile_video_models_) add_unique(fal_video_models_, model);
  for (const auto& model : models_->byteplus->execution_models("seedance")) add_unique(direct_seedance_models_, model);
  if (std::find(direct_seedance_models_.begin(), direct_seedance_models_.end(), "seedance-2") ==
      direct_seedance_models_.end()) {
    throw ValueError("BytePlus execution profiles lack the Seedance 2 model");
  }
}

Decimal VideoPrices::fal_video_cost(const Mapping& params, VideoMode mode) const {
  const std::string model = text_param(params, "model", "seedance-2");
  if (std::find(profile_video_models_.begin(), profile_video_models_.end(), model) != profile_video_models_.end()) {
    std::string task = "text_to_video";
    if (mode == VideoMode::IMAGE) {
      task = text_param(params, "fal_profile_task", "");
      if (task.empty()) task = "image_to_video";
    }
    return models_->fal_profiles->estimate_cost(model, task, params);
  }
  const Decimal duration = decimal_param(params, "duration", Decimal(4));
  if (model.starts_with("seedance-") && models_->byteplus->execution_model_retired(model)) {
    throw ValueError(std::string(SEEDANCE_RETIRED_MESSAGE));
  }
  if (model == "sora-2" || model == "sora-2-pro") throw ValueError(std::string(SORA_END_OF_LIFE_MESSAGE));
  const std::string resolution = text_param(params, "resolution", "720p");
  const bool audio = flag_param(params, "generate_audio", true);
  Decimal rate = usd("0.10");
  if (model == "seedance-2-fast") {
    rate = usd("0.2419");
  } else if (model == "seedance-2-mini") {
    rate = usd(resolution == "480p" ? "0.0721" : "0.1547");
  } else if (model == "seedance-2.5") {
    rate = usd(resolution == "480p" ? "0.2205" : "0.4730");
  } else if (model == "seedance-2") {
    rate = usd(resolution == "1080p" ? "0.682" : "0.3034");
  } else if (model == "kling-o3-standard") {
    rate = usd(audio ? "0.112" : "0.084");
  } else if (model == "kling-o3-pro") {
    rate = usd(audio ? "0.14" : "0.112");
  } else if (model == "kling-v3-pro") {
    rate = usd(audio ? "0.168" : "0.112");
  } else if (model == "veo-3.1") {
    rate = usd("0.40");
  } else if (model == "minimax-h3") {
    rate = minimax_rate(MINIMAX_H3, resolution);
  } else if (model == "minimax-h3-max-turbo") {
    rate = minimax_rate(MINIMAX_TURBO, resolution);
  } else if (minimax_->is_model(model)) {
    rate = minimax_rate(MINIMAX_OTHER, resolution);
  }
  return duration * rate;
}

Decimal VideoPrices::seedance_cost(const Mapping& params) const {
  const std::string model = text_param(params, "model", "seedance-2");
  if (std::find(direct_seedance_models_.begin(), direct_seedance_models_.end(), model) ==
      direct_seedance_models_.end()) {
    throw ValueError("Unsupported direct Seedance model.");
  }
  return models_->byteplus->provider_cost(params, Value(std::int64_t{0}));
}

Decimal VideoPrices::upscale_cost(const Mapping& params) {
  return decimal_param(params, "output_megapixels", Decimal(0)) * usd("0.0008");
}

Decimal VideoPrices::interpolation_cost(const Mapping& params) {
  return decimal_param(params, "compute_seconds", Decimal(0)) * usd("0.0013");
}

Decimal VideoPrices::fal_3d_cost(const Mapping& params) {
  const std::string model = text_param(params, "model", "rodin-v2");
  if (model == "tripo-h3.1") {
    const std::string texture_quality = text_param(params, "tripo_texture_quality", "standard");
    const std::string geometry_quality = text_param(params, "tripo_geometry_quality", "standard");
    check_tripo_quality(texture_quality);
    check_tripo_quality(geometry_quality);
    Decimal price = usd("0.20");
    if (flag_param(params, "tripo_texture", true) || flag_param(params, "tripo_pbr", true)) {
      price += usd(texture_quality == "detailed" ? "0.20" : "0.10");
    }
    if (geometry_quality == "detailed") price += usd("0.20");
    return price;
  }
  if (model == "rodin-v2") return usd(text_param(params, "generation_tier", "Regular") == "HighPack" ? "1.20" : "0.40");
  if (model == "sam-3d") return usd("0.02");
  if (model == "meshy-6") return usd("0.80");
  if (model == "trellis-2") {
    const std::string resolution = text_param(params, "trellis_resolution", "1024");
    return usd(resolution == "512" ? "0.25" : resolution == "1536" ? "0.35" : "0.30");
  }
  if (model == "hunyuan3d-v3.1-pro") {
    Decimal price = usd("0.375");
    if (flag_param(params, "hunyuan_enable_pbr", true)) price += usd("0.15");
    if (decimal_param(params, "face_count", Decimal(500000)) != Decimal(500000)) price += usd("0.15");
    return price;
  }
  if (model == "hunyuan3d-v3.1-rapid") return usd(flag_param(params, "rapid_enable_pbr", true) ? "0.375" : "0.225");
  return usd("0.30");
}

Decimal VideoPrices::fal_3d_input_cost(const Mapping& params, const Mapping& inputs) {
  Decimal price = fal_3d_cost(params);
  const Value* references = inputs.find("references");
  if (text_param(params, "model", "rodin-v2") == "hunyuan3d-v3.1-pro" && references != nullptr &&
      holds_reference(*references)) {
    price += usd("0.15");
  }
  return price;
}

}  // namespace tessary::video
