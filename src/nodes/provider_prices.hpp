// provider_prices.hpp — the price and count estimators of the paid cloud
// image nodes.
//
// Every estimate is the provider's list price for the user's own key, in
// exact US dollars. A parameters-only estimator gives a ceiling that is safe
// to show before the inputs are known; an input-aware one prices the inputs
// an item actually has (a value not known yet while planning counts as one
// 1024 x 1024 image); a count estimator says how many images one row makes.
// The tables are fixed data here; the model lists and the profile, contract
// and BytePlus prices come from the provider documents.
//
// `ProviderPrices` is immutable and shares the provider documents; the
// executor calls its estimators from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/value.hpp"
#include "providers/provider_models.hpp"

namespace tessary::nodes {

class ProviderPrices {
 public:
  explicit ProviderPrices(providers::ProviderModelsPtr models);

  const providers::ProviderModels& models() const noexcept { return *models_; }
  // The registry's Seedream model ids, in registry order.
  const std::vector<std::string>& seedream_models() const noexcept { return seedream_models_; }
  // The Seedream model id a saved endpoint alias names; any other value as is.
  static std::string seedream_model(std::string_view value);
  bool is_seedream(std::string_view value) const;

  // OpenAI GPT Image: price of one image, and the images per request.
  core::Decimal openai_image_cost(const core::Mapping& params) const;
  std::int64_t openai_output_count(const core::Mapping& params) const;
  // GPT Image through fal, per image.
  core::Decimal fal_gpt_quality_cost(const core::Mapping& params) const;

  core::Decimal seedream_text_cost(const core::Mapping& params) const;
  // References connected to a Seedream edit, at most 9.
  static std::int64_t seedream_reference_count(const core::Mapping& inputs);
  core::Decimal seedream_edit_cost(const core::Mapping& params) const;
  core::Decimal seedream_edit_input_cost(const core::Mapping& params, const core::Mapping& inputs) const;
  // The BytePlus list price with `references` additional references.
  core::Decimal byteplus_seedream_cost(const core::Mapping& params, std::int64_t references) const;

  core::Decimal fal_cost(const core::Mapping& params) const;
  core::Decimal fal_input_cost(const core::Mapping& params, const core::Mapping& inputs) const;
  std::int64_t fal_edit_count(const core::Mapping& params) const;
  core::Decimal fal_text_cost(const core::Mapping& params) const;
  core::Decimal fal_text_input_cost(const core::Mapping& params, const core::Mapping& inputs) const;
  std::int64_t fal_text_count(const core::Mapping& params) const;

  static core::Decimal krea_text_cost(const core::Mapping& params);
  static core::Decimal recraft_cost(const core::Mapping& params);
  static core::Decimal magnific_cost(const core::Mapping& params);
  // Per image; the nodes multiply by the clamped image count.
  static core::Decimal gemini_cost(const core::Mapping& params);
  static core::Decimal krea_enhance_cost(const core::Mapping& params);

 private:
  providers::ProviderModelsPtr models_;
  std::vector<std::string> seedream_models_;
};

}  // namespace tessary::nodes
