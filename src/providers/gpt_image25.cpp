#include "providers/gpt_image25.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "providers/gpt_image_size.hpp"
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
  const Json* found = core::find_member(object, key);
  if (found == nullptr) throw ValueError(std::string(MISSING_SETTINGS));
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
  transparent_formats_ = text_list(member(block, "transparent_output_formats"));
  const Json& standard = member(block, "standard_quality_settings_model");
  standard_model_ = standard.get<std::string>();
  const Json& legacy = member(block, "legacy_fallback_size_count");
  if (!legacy.is_number_integer() || legacy.get<std::int64_t>() < 0) throw ValueError(std::string(MISSING_SETTINGS));
  const auto legacy_count = std::min<std::size_t>(saved_sizes_.size(), legacy.get<std::size_t>());
  legacy_sizes_.assign(saved_sizes_.begin(), saved_sizes_.begin() + static_cast<std::ptrdiff_t>(legacy_count));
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

namespace {

// The tier of a model id: the part after its last hyphen.
std::string tier_of(std::string_view model) {
  const auto dash = model.rfind('-');
  return std::string(dash == std::string_view::npos ? model : model.substr(dash + 1));
}

bool listed(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Stands in for a side of more than 9 digits: far past every limit, and
// small enough that the area of two such sides stays within int64.
constexpr std::int64_t HUGE_SIDE = 1'000'000'000;

// Decimal digits with a first digit 1 to 9. A side too long to hold is still
// a number, and gets the limits refusal rather than the form refusal.
std::optional<std::int64_t> side_of(std::string_view digits) {
  if (!core::is_ascii_digits(digits) || digits.front() == '0') {
    return std::nullopt;
  }
  if (digits.size() > 9) return HUGE_SIDE;
  std::int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

constexpr std::int64_t MAX_SIDE = 3840;
constexpr std::int64_t MIN_AREA = 655360;
constexpr std::int64_t MAX_AREA = 8294400;

}  // namespace

std::string GptImage25::fal_text_endpoint(std::string_view model) {
  return "openai/gpt-image-2.5/" + tier_of(model) + "/text-to-image";
}

std::string GptImage25::fal_edit_endpoint(std::string_view model) {
  return "openai/gpt-image-2.5/" + tier_of(model) + "/edit";
}

std::string GptImage25::background(const core::Value& value, const core::Value& output_format) const {
  const std::string word = core::to_lower(core::text_form(value));
  if (!listed(backgrounds_, word)) throw ValueError("GPT Image 2.5 background must be Auto, Transparent or Opaque.");
  if (word == "transparent" && !listed(transparent_formats_, core::to_lower(core::text_form(output_format)))) {
    throw ValueError("Transparent output requires PNG or WebP.");
  }
  return word;
}

std::string GptImage25::direct_quality(std::string_view model, const core::Value& value) const {
  if (is_model(model)) return quality(value);
  const std::string word = core::to_lower(core::text_form(value));
  return listed(standard_qualities_, word) ? word : "medium";
}

std::string GptImage25::direct_output_format(const core::Value& value) const {
  const std::string word = core::to_lower(core::text_form(value));
  return listed(output_formats_, word) ? word : "jpeg";
}

std::string GptImage25::direct_size(std::string_view model, const core::Value& value, std::string_view fallback) const {
  const std::string text = core::text_form(value);
  if (model == standard_model_ || is_model(model) || listed(legacy_sizes_, text)) return text;
  return std::string(fallback);
}

std::string GptImage25::size(const core::Value& value) {
  const std::string text = core::text_form(value);
  if (text == "auto") return text;
  const auto x = text.find('x');
  const auto width = x == std::string::npos ? std::nullopt : side_of(std::string_view(text).substr(0, x));
  const auto height = x == std::string::npos ? std::nullopt : side_of(std::string_view(text).substr(x + 1));
  if (!width || !height) throw ValueError("GPT Image 2.5 requires Auto or explicit width x height.");
  const std::int64_t long_side = std::max(*width, *height);
  const std::int64_t short_side = std::min(*width, *height);
  const std::int64_t area = *width * *height;
  if (*width % 16 != 0 || *height % 16 != 0 || long_side > MAX_SIDE || long_side > 3 * short_side || area < MIN_AREA ||
      area > MAX_AREA) {
    throw ValueError("GPT Image 2.5 dimensions must satisfy its 16-pixel, aspect and pixel-area limits.");
  }
  return text;
}

Json GptImage25::fal_size(const Json& value) {
  if (value.is_object()) {
    const auto side = [&](const char* key) -> std::int64_t {
      const auto found = value.find(key);
      if (found == value.end()) return 0;
      if (!found->is_number_integer()) {
        throw ValueError("GPT Image 2.5 dimensions must satisfy its 16-pixel, aspect and pixel-area limits.");
      }
      return found->get<std::int64_t>();
    };
    std::int64_t width = side("width");
    std::int64_t height = side("height");
    // Sides beyond any real image are refused before they are multiplied.
    if (std::abs(width) > 1000000000 || std::abs(height) > 1000000000) {
      throw ValueError("GPT Image 2.5 dimensions must satisfy its 16-pixel, aspect and pixel-area limits.");
    }
    if (width > 0 && height > 0 && width * height > MAX_AREA) {
      const double scale = std::sqrt(static_cast<double>(MAX_AREA) / static_cast<double>(width * height));
      width = static_cast<std::int64_t>(std::floor(static_cast<double>(width) * scale / 16.0)) * 16;
      height = static_cast<std::int64_t>(std::floor(static_cast<double>(height) * scale / 16.0)) * 16;
    }
    (void)size(core::Value(std::to_string(width) + "x" + std::to_string(height)));
    return size_object(PixelSize{width, height});
  }
  if (value == "auto") return value;
  throw ValueError("GPT Image 2.5 requires explicit validated dimensions or Auto.");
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
  std::string column =
      quality(raw_quality != nullptr && !raw_quality->is_null() ? *raw_quality : core::Value("medium"));
  if (column == "auto") column = "max";
  const auto index =
      static_cast<std::size_t>(std::find(PRICE_COLUMNS.begin(), PRICE_COLUMNS.end(), column) - PRICE_COLUMNS.begin());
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
