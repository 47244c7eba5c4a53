// gpt_image25.hpp — the settings and reference prices of the GPT Image 2.5
// models.
//
// Everything but the reference price table comes from the packaged image
// model registry: the models (family "gpt_image" with an "openai" route and a
// "background" setting, in registry order), their quality and background
// choices, and the OpenAI compatibility block (output formats, the saved
// sizes the OpenAI nodes offer, the images per request). The catalogue reads
// the lists for its parameter choices; the price estimators read
// `reference_cost` and `direct_output_count`; the request rules (qualities,
// backgrounds, sizes and the fal image size) check what a request may send.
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
  // The first saved sizes, which every GPT Image model accepts.
  const std::vector<std::string>& legacy_fallback_sizes() const noexcept { return legacy_sizes_; }
  // The fal endpoints of a model ("openai/gpt-image-2.5/<tier>/text-to-image"
  // and ".../edit", the tier being the id after its last hyphen).
  static std::string fal_text_endpoint(std::string_view model);
  static std::string fal_edit_endpoint(std::string_view model);
  // The help text of the OpenAI model select.
  static std::string_view selection_help() noexcept;

  bool is_model(std::string_view model) const noexcept;
  // The lower-cased quality when it is one of the qualities; otherwise
  // ValueError "GPT Image 2.5 quality must be auto, low, medium, high, xhigh
  // or max.".
  std::string quality(const core::Value& value) const;
  // The lower-cased background when it is one of the backgrounds (else
  // ValueError "GPT Image 2.5 background must be Auto, Transparent or
  // Opaque."); a transparent one needs a transparent output format (else
  // ValueError "Transparent output requires PNG or WebP.").
  std::string background(const core::Value& value, const core::Value& output_format) const;
  // The quality to send: `quality` for a GPT Image 2.5 model; for any other
  // model the lower-cased value when it is a standard quality, else "medium".
  std::string direct_quality(std::string_view model, const core::Value& value) const;
  // The lower-cased value when it is an output format, else "jpeg".
  std::string direct_output_format(const core::Value& value) const;
  // The size to send: the value's text for the standard-quality model, a GPT
  // Image 2.5 model or a legacy fallback size; otherwise `fallback`.
  std::string direct_size(std::string_view model, const core::Value& value, std::string_view fallback) const;
  // "auto", or "<width>x<height>" (decimal, no leading zeros) within the
  // limits: sides multiples of 16, long side at most 3840 and at most three
  // times the short one, area 655,360 to 8,294,400. ValueError "GPT Image 2.5
  // requires Auto or explicit width x height." for another form, "GPT Image
  // 2.5 dimensions must satisfy its 16-pixel, aspect and pixel-area limits."
  // for a size outside the limits.
  static std::string size(const core::Value& value);
  // A fal image size: "auto", or an object whose width and height (0 when
  // absent) are scaled down to 8,294,400 pixels (both floored to multiples of
  // 16) and then checked as `size` does; the object holds only the two
  // sides. Anything else: ValueError "GPT Image 2.5 requires explicit
  // validated dimensions or Auto.".
  static core::Json fal_size(const core::Json& value);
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
  std::vector<std::string> legacy_sizes_;
  std::vector<std::string> transparent_formats_;
  std::string standard_model_;
  OutputLimits limits_;
};

}  // namespace tessary::providers
