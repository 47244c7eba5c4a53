// video_prices.hpp — what the provider video and 3D nodes offer, and what
// they cost.
//
// The model lists are read once from the provider documents when the
// catalogue is built: the fal video models (fixed families, the MiniMax
// contract's models, the Sora models, then the fal profile text-to-video
// models), the direct Seedance models of the BytePlus execution profiles and
// the fixed 3D models. The estimators give the personal-key list price of one
// item in exact US dollars; a duration, megapixel count or compute time enters
// through its shortest decimal text, never through binary arithmetic.
//
// Immutable; the executor calls the estimators from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/value.hpp"
#include "providers/minimax_contract.hpp"
#include "providers/provider_models.hpp"

namespace tessary::video {

// Which inputs a video generator starts from.
enum class VideoMode : std::uint8_t {
  TEXT,   // the prompt alone
  IMAGE,  // a start image, optionally an end image and references
};

inline constexpr std::string_view SORA_END_OF_LIFE_MESSAGE =
    "Sora API end of life: September 24, 2026. New Sora generation is unavailable; existing workflows and outputs are "
    "preserved.";
inline constexpr std::string_view SEEDANCE_RETIRED_MESSAGE = "Seedance 1.5 Pro has been retired from Kiv.";

// The aspect ratios every video generator offers.
inline constexpr std::array<std::string_view, 7> VIDEO_ASPECTS{"auto", "21:9", "16:9", "4:3", "1:1", "3:4", "9:16"};

// The models of Generate 3D.
inline constexpr std::array<std::string_view, 7> MODELS_3D{
    "rodin-v2", "trellis-2", "meshy-6", "hunyuan3d-v3.1-pro", "hunyuan3d-v3.1-rapid", "sam-3d", "tripo-h3.1"};

class VideoPrices {
 public:
  VideoPrices(providers::ProviderModelsPtr models, std::shared_ptr<const providers::MiniMaxContract> minimax);

  const providers::ProviderModels& models() const noexcept { return *models_; }
  const providers::ProviderModelsPtr& shared_models() const noexcept { return models_; }
  const std::shared_ptr<const providers::MiniMaxContract>& minimax() const noexcept { return minimax_; }
  // The fal video models, in order, without repeats.
  const std::vector<std::string>& fal_video_models() const noexcept { return fal_video_models_; }
  // The fal profile models with a text-to-video route, in document order.
  const std::vector<std::string>& profile_video_models() const noexcept { return profile_video_models_; }
  // The Seedance models of the BytePlus execution profiles, in profile order.
  const std::vector<std::string>& direct_seedance_models() const noexcept { return direct_seedance_models_; }
  const std::vector<std::string>& minimax_models() const noexcept { return minimax_->models(); }

  // One fal video run. A profile model is priced by its route for the task
  // the handler will run (text mode "text_to_video"; image mode
  // `fal_profile_task`, else "image_to_video"); any other model as duration x
  // its rate per second. Sora and retired Seedance models are refused.
  core::Decimal fal_video_cost(const core::Mapping& params, VideoMode mode) const;
  // One direct Seedance run at the BytePlus list price. ValueError
  // "Unsupported direct Seedance model." for a model outside the profiles.
  core::Decimal seedance_cost(const core::Mapping& params) const;
  // `output_megapixels` x 0.0008.
  static core::Decimal upscale_cost(const core::Mapping& params);
  // `compute_seconds` x 0.0013.
  static core::Decimal interpolation_cost(const core::Mapping& params);
  // Generate 3D by its parameters alone.
  static core::Decimal fal_3d_cost(const core::Mapping& params);
  // The same, plus 0.15 for Hunyuan 3D Pro when the `references` input holds
  // an image. A value not known yet while planning counts as holding one, so
  // the estimate stays a ceiling.
  static core::Decimal fal_3d_input_cost(const core::Mapping& params, const core::Mapping& inputs);

 private:
  providers::ProviderModelsPtr models_;
  std::shared_ptr<const providers::MiniMaxContract> minimax_;
  std::vector<std::string> fal_video_models_;
  std::vector<std::string> profile_video_models_;
  std::vector<std::string> direct_seedance_models_;
};

using VideoPricesPtr = std::shared_ptr<const VideoPrices>;

}  // namespace tessary::video
