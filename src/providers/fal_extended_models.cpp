#include "providers/fal_extended_models.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "providers/param_values.hpp"
#include "providers/price_arithmetic.hpp"

namespace tessary::providers {
namespace {

using core::Decimal;
using core::Json;

constexpr std::string_view MALFORMED = "fal extended contracts document is malformed";

// US dollars per megapixel unit: model, text to image, editing.
struct UnitRate {
  std::string_view model;
  std::string_view text;
  std::string_view edit;
};
constexpr std::array<UnitRate, 7> UNIT_RATES{{
    {"flux-2-dev", "0.012", "0.012"},
    {"flux-2-klein-4b", "0.005", "0.010"},
    {"flux-2-klein-9b", "0.006", "0.011"},
    {"flux-2-klein-4b-base", "0.009", "0.009"},
    {"flux-2-klein-9b-base", "0.011", "0.011"},
    {"omnigen-2", "0.15", "0.15"},
    {"joyai-image-edit", "0.10", "0.10"},
}};

// Pixels of the fal size presets.
std::int64_t preset_pixels(std::string_view size) {
  if (size == "square_hd") return 1048576;
  if (size == "square") return 262144;
  if (size == "portrait_4_3" || size == "landscape_4_3") return 786432;
  if (size == "portrait_16_9" || size == "landscape_16_9") return 589824;
  return 0;
}

const Decimal& per_megapixel() {
  static const Decimal value = Decimal::parse("0.00000095367431640625");  // 1 / 1,048,576, exactly
  return value;
}

void add_unique(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

FalExtendedModels::FalExtendedModels(const Json& contracts, std::shared_ptr<const FalProfiles> profiles)
    : profiles_(std::move(profiles)) {
  if (!contracts.is_object() || !contracts.contains("models") || !contracts["models"].is_object()) {
    throw ValueError(std::string(MALFORMED));
  }
  for (const auto& id : profiles_->models_for("text_to_image")) add_unique(profile_models_, id);
  for (const auto& id : profiles_->models_for("image_to_image")) add_unique(profile_models_, id);

  // Contract entries in order, then profile entries; a profile entry takes a
  // contract entry's place.
  std::vector<std::string> order;
  for (const auto& [id, entry] : contracts["models"].items()) {
    if (!entry.is_object() || !entry.contains("routes") || !entry["routes"].is_object()) {
      throw ValueError(std::string(MALFORMED));
    }
    order.push_back(id);
  }
  for (const auto& id : profile_models_) add_unique(order, id);
  for (const auto& id : order) {
    models_.push_back(id);
    if (is_profile_model(id)) {
      const bool text = profiles_->profile(id, "text_to_image") != nullptr;
      const Json* edit = profiles_->profile(id, "image_to_image");
      if (text) text_models_.push_back(id);
      if (edit != nullptr) {
        edit_models_.push_back(id);
        const auto capacity = profiles_->maximum_images(*edit);
        if (!capacity) throw ValueError("fal execution profiles document is malformed");
        reference_capacities_.emplace_back(id, *capacity - 1);
      }
      continue;
    }
    const Json& routes = contracts["models"][id]["routes"];
    if (routes.contains("text_to_image")) text_models_.push_back(id);
    if (routes.contains("image_to_image")) {
      edit_models_.push_back(id);
      const Json maximum = routes["image_to_image"].value("maximum_image_inputs", Json());
      if (!maximum.is_number_integer() || maximum.get<std::int64_t>() < 1) throw ValueError(std::string(MALFORMED));
      reference_capacities_.emplace_back(id, maximum.get<std::int64_t>() - 1);
    }
  }
}

bool FalExtendedModels::is_model(std::string_view model) const noexcept {
  return std::find(models_.begin(), models_.end(), model) != models_.end();
}

bool FalExtendedModels::is_profile_model(std::string_view model) const noexcept {
  return std::find(profile_models_.begin(), profile_models_.end(), model) != profile_models_.end();
}

std::int64_t FalExtendedModels::output_count(const core::Mapping& params) const {
  const std::string model = text_param(params, "model", "");
  if (is_profile_model(model)) return profiles_->output_count(model, params);
  const std::int64_t maximum = model == "minimax-image-01" ? 9 : model == "joyai-image-edit" ? 1 : 4;
  return clamp_whole(params, "num_images", 1, 1, maximum);
}

Decimal FalExtendedModels::estimate_cost(const core::Mapping& params, FalTask task, const Decimal& input_megapixels,
                                         std::optional<std::int64_t> input_count) const {
  const std::string model = text_param(params, "model", "");
  const bool edit = task == FalTask::IMAGE_TO_IMAGE;
  if (is_profile_model(model)) {
    return profiles_->estimate_cost(model, edit ? "image_to_image" : "text_to_image", params, input_count);
  }
  const Decimal count(output_count(params));
  if (model == "nano-banana-2.1") {
    const std::string resolution = text_param(params, "resolution", "1K");
    Decimal per_image;
    if (resolution == "1K") {
      per_image = Decimal::parse("0.040");
    } else if (resolution == "2K") {
      per_image = Decimal::parse("0.059");
    } else if (resolution == "4K") {
      per_image = Decimal::parse("0.134");
    } else {
      throw KeyError("No price for nano-banana-2.1 at resolution " + resolution);
    }
    if (edit) per_image += Decimal::parse("0.002") * input_megapixels;
    return per_image * count;
  }
  if (model == "minimax-image-01") return Decimal::parse("0.01") * count;
  const auto rate =
      std::find_if(UNIT_RATES.begin(), UNIT_RATES.end(), [&](const UnitRate& r) { return r.model == model; });
  if (rate == UNIT_RATES.end()) throw KeyError("No price for the fal model " + model);
  const std::string size = text_param(params, "fal_image_size", "landscape_4_3");
  Decimal output_units;
  if (size == "match_input" || model == "joyai-image-edit") {
    output_units = ceil_whole(input_megapixels);
  } else {
    Decimal pixels(preset_pixels(size));
    if (size == "custom") {
      pixels = decimal_param(params, "fal_image_width", Decimal(1024)) *
               decimal_param(params, "fal_image_height", Decimal(1024));
    }
    if (pixels.is_zero()) pixels = Decimal(1048576);
    output_units = ceil_whole(pixels * per_megapixel());
  }
  Decimal input_units;
  if (edit && model != "flux-2-klein-4b" && model != "joyai-image-edit") input_units = ceil_whole(input_megapixels);
  return Decimal::parse(edit ? rate->edit : rate->text) * (output_units * count + input_units);
}

}  // namespace tessary::providers
