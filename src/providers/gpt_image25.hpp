// gpt_image25.hpp — the settings and reference prices of the GPT Image 2.5
// models.
//
// Everything but the reference price table comes from the packaged image
// model registry: the models (family "gpt_image" with an "openai" route and a
// "background" setting, in registry order), their quality and background
// choices, and the OpenAI compatibility block (output formats, the saved
// sizes the OpenAI nodes offer, the images per request). The catalogue reads
// the lists for its parameter choices; the price estimators read
// `reference_cost` and `direct_output_count`.
//
// Built once from the registry document; immutable afterwards, so any thread
// may read it. A registry that lacks what these lists need raises ValueError
// "Image model registry lacks the GPT Image 2.5 settings" when built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::providers {

// Where `reference_cost` takes its size row from.
enum class GptSizeSource : std::uint8_t {
  // The `size` parameter ("auto" or "<width>x<height>"), as the OpenAI nodes
  // send it.
  SIZE_PARAMETER,
  // The `resolution` parameter of the fal nodes (1K, 2K, 4K).
  FAL_RESOLUTION,
};

struct OutputLimits {
  std::int64_t minimum = 1;
  std::int64_t maximum = 1;
};

class GptImage25 {
 public:
  explicit GptImage25(const core::Json& registry);

  const std::vector<std::string>& models() const noexcept { return models_; }
  const std::vector<std::string>& qualities() const noexcept { return qualities_; }
  const std::vector<std::string>& standard_qualities() const noexcept { return standard_qualities_; }
  const std::vector<std::string>& backgrounds() const noexcept { return backgrounds_; }
  const std::vector<std::string>& output_formats() const noexcept { return output_formats_; }
  const std::vector<std::string>& saved_sizes() const noexcept { return saved_sizes_; }
  const OutputLimits& direct_output_limits() const noexcept { return limits_; }
  // The help text of the OpenAI model select.
  static std::string_view selection_help() noexcept;

  bool is_model(std::string_view model) const noexcept;
  // The lower-cased quality when it is one of the qualities; otherwise
  // ValueError "GPT Image 2.5 quality must be auto, low, medium, high, xhigh
  // or max.".
  std::string quality(const core::Value& value) const;
  // The whole value clamped into the output limits.
  std::int64_t direct_output_count(const core::Value& value) const;
  // The price of one image: the quality column ("auto" priced as "max"), the
  // size row (or its transposed row); an unknown size takes the column's
  // largest price.
  core::Decimal reference_cost(const core::Mapping& params, GptSizeSource source = GptSizeSource::SIZE_PARAMETER) const;

 private:
  std::vector<std::string> models_;
  std::vector<std::string> qualities_;
  std::vector<std::string> standard_qualities_;
  std::vector<std::string> backgrounds_;
  std::vector<std::string> output_formats_;
  std::vector<std::string> saved_sizes_;
  OutputLimits limits_;
};

}  // namespace tessary::providers
