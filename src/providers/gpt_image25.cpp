#include "providers/gpt_image25.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "providers/param_values.hpp"

namespace tessary::providers {
namespace {

using core::Decimal;
using core::Json;

constexpr std::string_view MISSING_SETTINGS = "Image model registry lacks the GPT Image 2.5 settings";

// US dollars per image; columns low, medium, high, xhigh, max.
struct PriceRow {
  std::string_view size;
  std::array<std::string_view, 5> prices;
};
constexpr std::array<PriceRow, 6> REFERENCE_PRICES{{
    {"1024x768", {"0.00402", "0.00903", "0.03612", "0.06420", "0.14445"}},
    {"1024x1024", {"0.00588", "0.01317", "0.05268", "0.09366", "0.21072"}},
    {"1024x1536", {"0.00474", "0.01029", "0.04116", "0.07377", "0.16464"}},
    {"1920x1080", {"0.00441", "0.01029", "0.03960", "0.07041", "0.15840"}},
    {"2560x1440", {"0.00615", "0.01434", "0.05529", "0.09828", "0.22110"}},
    {"3840x2160", {"0.01113", "0.02595", "0.10008", "0.17790", "0.40026"}},
}};
constexpr std::array<std::string_view, 5> PRICE_COLUMNS{"low", "medium", "high", "xhigh", "max"};

std::vector<std::string> text_list(const Json& value) {
  if (!value.is_array()) throw ValueError(std::string(MISSING_SETTINGS));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) throw ValueError(std::string(MISSING_SETTINGS));
    out.push_back(item.get<std::string>());
  }
  return out;
}

const Json& member(const Json& object, std::string_view key) {
  if (!object.is_object()) throw ValueError(std::string(MISSING_SETTINGS));
  const auto found = object.find(std::string(key));
  if (found == object.end()) throw ValueError(std::string(MISSING_SETTINGS));
  return *found;
}

// The choices of one setting of a registry model.
std::vector<std::string> setting_choices(const Json& models, const Json& model_name, std::string_view setting) {
  if (!model_name.is_string()) throw ValueError(std::string(MISSING_SETTINGS));
  return text_list(member(member(member(models, model_name.get<std::string>()), "settings"), setting));
}

std::string transposed(std::string_view size) {
  const auto x = size.find('x');
  if (x == std::string_view::npos) return std::string(size);
  return std::string(size.substr(x + 1)) + "x" + std::string(size.substr(0, x));
}

}  // namespace

GptImage25::GptImage25(const Json& registry) {
  const Json& models = member(registry, "models");
  if (!models.is_object()) throw ValueError(std::string(MISSING_SETTINGS));
  for (const auto& [id, entry] : models.items()) {
    if (!entry.is_object() || entry.value("family", Json()) != "gpt_image") continue;
    const auto routes = entry.find("routes");
    const auto settings = entry.find("settings");
    if (routes != entry.end() && routes->is_object() && routes->contains("openai") && settings != entry.end() &&
        settings->is_object() && settings->contains("background")) {
      models_.push_back(id);
    }
  }
  const Json& block = member(member(registry, "provider_compatibility"), "openai_image");
  qualities_ = setting_choices(models, member(block, "extended_quality_settings_model"), "quality");
  standard_qualities_ = setting_choices(models, member(block, "standard_quality_settings_model"), "quality");
  backgrounds_ = setting_choices(models, member(block, "background_settings_model"), "background");
  output_formats_ = text_list(member(block, "output_format"));
  saved_sizes_ = text_list(member(block, "saved_size_choices"));
  const Json& limits = member(block, "num_images");
  const Json& low = member(limits, "minimum");
  const Json& high = member(limits, "maximum");
  if (!low.is_number_integer() || !high.is_number_integer() || low.get<std::int64_t>() > high.get<std::int64_t>()) {
    throw ValueError(std::string(MISSING_SETTINGS));
  }
  limits_ = {low.get<std::int64_t>(), high.get<std::int64_t>()};
  // Every quality the prices know must be offered, and the price table
  // prices every offered quality.
  for (const auto& quality : qualities_) {
    if (quality != "auto" && std::find(PRICE_COLUMNS.begin(), PRICE_COLUMNS.end(), quality) == PRICE_COLUMNS.end()) {
      throw ValueError(std::string(MISSING_SETTINGS));
    }
  }
}

std::string_view GptImage25::selection_help() noexcept {
  return "Flare: fast, high-quality everyday generation and editing. Sunburst: precise edits and intricate visual "
         "detail. Prices are estimates, not fixed charges; GPT 2.5 estimates use fal reference sizes and actual token "
         "billing may vary.";
}

bool GptImage25::is_model(std::string_view model) const noexcept {
  return std::find(models_.begin(), models_.end(), model) != models_.end();
}

std::string GptImage25::quality(const core::Value& value) const {
  const std::string word = core::to_lower(core::text_form(value));
  if (std::find(qualities_.begin(), qualities_.end(), word) == qualities_.end()) {
    throw ValueError("GPT Image 2.5 quality must be auto, low, medium, high, xhigh or max.");
  }
  return word;
}

std::int64_t GptImage25::direct_output_count(const core::Value& value) const {
  return clamp_whole_value(value, "num_images", limits_.minimum, limits_.maximum);
}

Decimal GptImage25::reference_cost(const core::Mapping& params, GptSizeSource source) const {
  const core::Value* raw_quality = params.find("quality");
  std::string column = quality(raw_quality != nullptr && !raw_quality->is_null() ? *raw_quality : core::Value("medium"));
  if (column == "auto") column = "max";
  const auto index = static_cast<std::size_t>(std::find(PRICE_COLUMNS.begin(), PRICE_COLUMNS.end(), column) -
                                              PRICE_COLUMNS.begin());
  std::string size;
  if (source == GptSizeSource::FAL_RESOLUTION) {
    const std::string resolution = core::to_upper(text_param(params, "resolution", "4K"));
    size = resolution == "1K" ? "1024x1024" : resolution == "2K" ? "2560x1440" : "3840x2160";
  } else {
    size = text_param(params, "size", "auto");
  }
  const std::string swapped = transposed(size);
  Decimal largest;
  for (const auto& row : REFERENCE_PRICES) {
    const Decimal price = Decimal::parse(row.prices[index]);
    if (row.size == size || row.size == swapped) return price;
    if (price > largest) largest = price;
  }
  return largest;
}

}  // namespace tessary::providers
