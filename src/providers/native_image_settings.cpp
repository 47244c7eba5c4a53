#include "providers/native_image_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "providers/param_values.hpp"

namespace tessary::providers {
namespace {

constexpr std::size_t KREA_STYLE_LIMIT = 10;

std::int64_t seed_param(const core::Mapping& params) {
  return clamp_whole(params, "seed", -1, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max());
}

// The comma-separated entries of a text parameter, trimmed, empty ones dropped.
std::vector<std::string> comma_entries(const core::Mapping& params, std::string_view name) {
  std::vector<std::string> out;
  const std::string text = text_param(params, name, "");
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    std::string entry = core::strip_text(std::string_view(text).substr(start, end - start));
    if (!entry.empty()) out.push_back(std::move(entry));
    start = end + 1;
  }
  return out;
}

// {"id", "strength"}: one Krea style or moodboard.
core::Json krea_reference(std::string id, double strength) {
  core::Json entry = core::Json::object();
  entry.get_ref<core::Json::object_t&>().reserve(2);
  core::append_member(entry, "id", std::move(id));
  core::append_member(entry, "strength", strength);
  return entry;
}

}  // namespace

bool is_proprietary_krea2(std::string_view model) noexcept {
  return model == "krea-2-medium" || model == "krea-2-large" || model == "krea-2-medium-turbo";
}

core::Json native_gpt_image25_settings(const GptImage25& gpt, std::string_view model, const core::Mapping& params,
                                       std::optional<PixelSize> source) {
  if (model != "gpt-image-2.5-flare" && model != "gpt-image-2.5-sunburst") {
    throw ValueError("Unsupported GPT Image 2.5 settings model");
  }
  const PixelSize size =
      fal_gpt_image_size(text_param(params, "aspect_ratio", "auto"), text_param(params, "resolution", "1K"), source);
  const core::Value* quality = params.find("quality");
  const std::int64_t count = clamp_whole(params, "num_images", 1, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max());
  const std::string format = core::to_lower(text_param(params, "output_format", "jpeg"));
  const core::Value* background_value = params.find("background");
  const std::string background = background_value == nullptr || background_value->is_null()
                                     ? std::string("auto")
                                     : core::to_lower(core::text_form(*background_value));

  core::Json settings = core::Json::object();
  settings.get_ref<core::Json::object_t&>().reserve(8);
  core::append_member(settings, "image_size", GptImage25::fal_size(size_object(size)));
  core::append_member(settings, "quality",
                      gpt.quality(quality != nullptr && !quality->is_null() ? *quality : core::Value("medium")));
  core::append_member(settings, "num_images", count);
  core::append_member(settings, "output_format", format);
  core::append_member(settings, "sync_mode", false);
  if (background != "auto") core::append_member(settings, "background", background);

  if (background == "transparent" && format == "jpeg") throw ValueError("Transparent output requires PNG or WebP.");
  const bool known_format = format == "png" || format == "jpeg" || format == "webp";
  const bool known_background = background == "auto" || background == "opaque" || background == "transparent";
  if (!known_format || count < 1 || count > 4 || !known_background) {
    throw ValueError("GPT Image 2.5 managed settings are invalid");
  }
  return settings;
}

core::Json native_krea_settings(std::string_view model, const core::Mapping& params) {
  core::Json settings = core::Json::object();
  settings.get_ref<core::Json::object_t&>().reserve(8);
  const std::int64_t seed = seed_param(params);
  if (model == "krea-2-turbo-open") {
    core::append_member(settings, "image_size", text_param(params, "krea_open_image_size", "square_hd"));
    core::append_member(settings, "acceleration", text_param(params, "krea_open_acceleration", "none"));
    core::append_member(settings, "enable_prompt_expansion", flag_param(params, "krea_open_prompt_expansion", false));
    core::append_member(settings, "enable_safety_checker", flag_param(params, "enable_safety_checker", true));
    core::append_member(settings, "num_images", clamp_whole(params, "num_images", 1, 1, 4));
    core::append_member(settings, "output_format", core::to_lower(text_param(params, "output_format", "jpeg")));
    if (seed >= 0) core::append_member(settings, "seed", seed);
    return settings;
  }
  if (!is_proprietary_krea2(model)) throw ValueError("Unsupported Krea settings model");
  const std::string aspect = text_param(params, "aspect_ratio", "auto");
  core::append_member(settings, "aspect_ratio", aspect == "auto" ? std::string("1:1") : aspect);
  core::append_member(settings, "creativity", text_param(params, "creativity", "medium"));
  core::append_member(settings, "num_images", clamp_whole(params, "num_images", 1, 1, 4));
  core::append_member(settings, "style_reference_strength",
                      clamp_number(params, "style_reference_strength", 1.0, -1.0, 1.0));
  if (seed >= 0) core::append_member(settings, "seed", seed);
  std::vector<std::string> style_ids = comma_entries(params, "style_ids");
  if (!style_ids.empty()) {
    if (style_ids.size() > KREA_STYLE_LIMIT) style_ids.resize(KREA_STYLE_LIMIT);
    const double strength = clamp_number(params, "style_strength", 1.0, -1.0, 1.0);
    core::Json styles = core::Json::array();
    styles.get_ref<core::Json::array_t&>().reserve(style_ids.size());
    for (auto& id : style_ids) styles.push_back(krea_reference(std::move(id), strength));
    core::append_member(settings, "styles", std::move(styles));
  }
  const std::string moodboard = core::strip_text(text_param(params, "moodboard_id", ""));
  if (!moodboard.empty()) {
    const double strength = clamp_number(params, "moodboard_strength", 0.23, 0.0, 1.0);
    core::Json moodboards = core::Json::array();
    moodboards.push_back(krea_reference(moodboard, strength));
    core::append_member(settings, "moodboards", std::move(moodboards));
  }
  return settings;
}

core::Json native_krea_provider_arguments(const core::Json& settings, const std::vector<std::string>* reference_urls) {
  core::Json arguments = core::Json::object();
  for (const auto& [key, value] : settings.items()) {
    if (key != "style_reference_strength") arguments[key] = value;
  }
  if (reference_urls != nullptr && !reference_urls->empty()) {
    const auto strength = settings.find("style_reference_strength");
    if (strength == settings.end() || !strength->is_number()) {
      throw ValueError("Krea style reference strength is missing");
    }
    core::Json references = core::Json::array();
    for (const auto& url : *reference_urls) {
      references.push_back(core::Json::object({{"image_url", url}, {"strength", *strength}}));
    }
    arguments["image_style_references"] = std::move(references);
  }
  return arguments;
}

}  // namespace tessary::providers
