/*
 * Estimates in dollars what an item will cost at its provider, from its parameters and, in the
 * rules that take inputs, the images connected to it. The fal rules work as a chain of early
 * returns: extended models first, then Seedream, then price tables and families, and the text rule
 * ends by handing what it has not matched to the edit rule. Cost rules and count rules clamp
 * `num_images` separately, so a limit changed in one must be changed in the other. The Seedream
 * ids are gathered once at construction, and the pricing methods only read them afterwards.
 */
#include "nodes/provider_prices.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/execution_records.hpp"
#include "image_io/image_result.hpp"
#include "providers/fal_image_arguments.hpp"
#include "providers/fal_model_table.hpp"
#include "providers/param_values.hpp"
#include "providers/price_arithmetic.hpp"

namespace tessary::nodes {
namespace {

using core::Decimal;
using core::Mapping;
using core::Value;
using providers::clamp_whole;

// Prices are written as text and parsed, so 0.035 stays exactly that and not the nearest binary
// fraction.
Decimal dollars(std::string_view text) { return Decimal::parse(text); }

// `substr` clips at the end of the text, so a text shorter than the prefix compares unequal and
// does not throw.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Works on a copy, so the caller's parameters keep the model they came with, or none.
Mapping with_model(const Mapping& params, const std::string& model) {
  Mapping copy = params;
  copy.set("model", Value(model));
  return copy;
}

// OpenAI GPT Image prices by model: low, medium, high, each square then
// landscape or portrait.
struct OpenAiRow {
  std::string_view model;
  std::array<std::array<std::string_view, 2>, 3> prices;
};
// The first row also prices a model that is not listed, so the order of the rows matters.
constexpr std::array<OpenAiRow, 4> OPENAI_PRICES{{
    {"gpt-image-2", {{{"0.006", "0.005"}, {"0.053", "0.041"}, {"0.211", "0.165"}}}},
    {"gpt-image-1.5", {{{"0.009", "0.013"}, {"0.034", "0.050"}, {"0.133", "0.200"}}}},
    {"gpt-image-1", {{{"0.011", "0.016"}, {"0.042", "0.063"}, {"0.167", "0.250"}}}},
    {"gpt-image-1-mini", {{{"0.005", "0.006"}, {"0.011", "0.015"}, {"0.036", "0.052"}}}},
}};

// Low, medium and high per image of GPT Image through fal.
struct FalGptRow {
  std::string_view model;
  std::array<std::string_view, 3> prices;
};
constexpr std::array<FalGptRow, 3> FAL_GPT_PRICES{{
    {"gpt-image-1.5", {"0.009", "0.034", "0.133"}},
    {"gpt-image-1", {"0.011", "0.042", "0.167"}},
    {"gpt-image-1-mini", {"0.005", "0.011", "0.036"}},
}};
// Prices any model without a row above, gpt-image-2 included.
constexpr std::array<std::string_view, 3> FAL_GPT_DEFAULT{"0.006", "0.053", "0.211"};

// The index into both tables above, whose prices run low, medium, high. The match is exact, so
// callers lower-case the text first.
std::size_t quality_column(std::string_view quality) {
  if (quality == "low") return 0;
  if (quality == "high") return 2;
  return 1;  // medium, and any quality these tables do not price
}

// Whole width and height of "<width>x<height>", or nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> size_pair(std::string_view size) {
  // Only a lower-case x separates the sides: "1536x1024" gives 1536 and 1024, while "1536X1024"
  // gives nothing.
  const auto x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto whole = [](std::string_view digits) { return core::ascii_digits_value(digits, 9); };
  const auto width = whole(size.substr(0, x));
  const auto height = whole(size.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

// The long edge a `resolution` names.
std::int64_t resolution_edge(const Mapping& params) {
  // Upper-cased first, so "2k" and "2K" name the same edge. Text that matches no case below counts
  // as 1K.
  const std::string resolution = core::to_upper(providers::text_param(params, "resolution", "1K"));
  if (resolution == "0.5K") return 512;
  if (resolution == "2K") return 2048;
  // The edge here is 3840, not 4096: a square 4K frame is 14745600 pixels, which frame_units
  // rounds up to 15 units of 1048576.
  if (resolution == "4K") return 3840;
  return 1024;
}

// The ratio w / h of "<w>:<h>" as its two exact parts, or 1:1 when the text
// does not read so or a part is not positive (no division by zero).
std::pair<Decimal, Decimal> aspect_parts(const std::string& aspect) {
  // The parts are returned undivided because a ratio such as 16:9 has no finite decimal form;
  // rounding it here could push frame_units over or under a whole unit. "auto" has no colon and so
  // reads as 1:1.
  const auto colon = aspect.find(':');
  if (colon == std::string::npos) return {Decimal(1), Decimal(1)};
  try {
    Decimal w = Decimal::parse(aspect.substr(0, colon));
    Decimal h = Decimal::parse(aspect.substr(colon + 1));
    if (w.sign() <= 0 || h.sign() <= 0) return {Decimal(1), Decimal(1)};
    return {w, h};
  } catch (const ValueError&) {
    return {Decimal(1), Decimal(1)};
  }
}

// Whole megapixel units (rounded up) of the frame with long edge `edge` and
// the aspect, `unit` pixels each.
Decimal frame_units(std::int64_t edge, const std::string& aspect, bool square, std::int64_t unit) {
  // Multiplies first and divides once, so the only rounding is the final one upwards. Edge 2048 at
  // 16:9 with a unit of 1048576 gives 4194304 x 9 over 16 x 1048576, which is 2.25, so 3 units.
  const auto [w, h] = square ? std::pair{Decimal(1), Decimal(1)} : aspect_parts(aspect);
  const Decimal area = Decimal(edge) * Decimal(edge);
  // Landscape or square: edge wide, edge / ratio high; portrait: edge x ratio
  // wide, edge high.
  return w >= h ? providers::ceil_quotient(area * h, w * Decimal(unit))
                : providers::ceil_quotient(area * w, h * Decimal(unit));
}

// The assets of an item as megapixels: the `image` input, then every image
// of the `reference` input. A value not known yet, or a side a value does not
// carry, counts as 1024 pixels. Walks nested lists without recursion.
struct InputAssets {
  // In units of 1048576 pixels, not of a million, and not rounded.
  Decimal megapixels;
  // Every image counted, the `image` input and the references together.
  std::int64_t count = 0;
  // Only the images that came through the `reference` input; fal_text_input_cost uses this to tell
  // an edit from plain text to image.
  std::int64_t references = 0;
};

// Each side falls back to 1024 on its own, so an image that carries only a width of 2048 counts as
// 2048 x 1024.
void add_asset(InputAssets& assets, const Value& value) {
  std::int64_t width = 1024;
  std::int64_t height = 1024;
  if (image_io::is_image_result(value)) {
    const image_io::ImageResult image = image_io::ImageResult::from_value(value);
    if (image.width > 0) width = image.width;
    if (image.height > 0) height = image.height;
  }
  // The constant is exactly 1 / 1048576, so multiplying by it needs no rounded division: 1024 x
  // 1024 adds 1 and 2048 x 1024 adds 2.
  assets.megapixels += Decimal(width) * Decimal(height) * Decimal::parse("0.00000095367431640625");
  ++assets.count;
}

InputAssets input_assets(const Mapping& inputs) {
  InputAssets assets;
  // A null input means no image, but a value that is present and not an image result still counts
  // as one image of the default size.
  if (const Value* image = inputs.find("image"); image != nullptr && !image->is_null()) add_asset(assets, *image);
  const Value* reference = inputs.find("reference");
  if (reference == nullptr) return assets;
  std::vector<const Value*> stack{reference};
  while (!stack.empty()) {
    const Value* value = stack.back();
    stack.pop_back();
    // Nulls inside a list are skipped like a null input, so empty slots cost nothing.
    if (value->is_null()) continue;
    if (image_io::is_reference_collection(*value)) {
      for (const auto& item : image_io::ReferenceCollection::from_value(*value).items) {
        add_asset(assets, item.to_value());
        ++assets.references;
      }
    } else if (value->kind() == Value::Kind::List || value->kind() == Value::Kind::Tuple) {
      const auto& items = value->kind() == Value::Kind::List ? value->as_list() : value->as_tuple().items;
      // Pushed last to first, so the items are popped in their own order.
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
    } else {
      add_asset(assets, *value);
      ++assets.references;
    }
  }
  return assets;
}

}  // namespace

// The body reads `models_` because the parameter has already been moved from. A registry without
// "models" throws here, so construction fails rather than a later estimate.
ProviderPrices::ProviderPrices(providers::ProviderModelsPtr models) : models_(std::move(models)) {
  for (const auto& [id, entry] : models_->image_model_registry->at("models").items()) {
    // The null default lets an entry without a family compare unequal instead of throwing.
    if (entry.is_object() && entry.value("family", core::Json()) == "seedream") seedream_models_.push_back(id);
  }
}

std::string ProviderPrices::seedream_model(std::string_view value) { return providers::seedream_alias_model(value); }

// The alias is resolved before the search, so an alias and the id it stands for give the same
// answer.
bool ProviderPrices::is_seedream(std::string_view value) const {
  const std::string id = seedream_model(value);
  return std::find(seedream_models_.begin(), seedream_models_.end(), id) != seedream_models_.end();
}

Decimal ProviderPrices::openai_image_cost(const Mapping& params) const {
  const std::string model = providers::text_param(params, "model", "gpt-image-2");
  if (models_->gpt_image25->is_model(model)) return models_->gpt_image25->reference_cost(params);
  const std::string quality = core::to_lower(providers::text_param(params, "quality", "medium"));
  const std::string size = providers::text_param(params, "size", "auto");
  // "auto" is priced as square, since the real size is not known from the parameters.
  const bool square = size == "auto" || size == "1024x1024" || size == "2048x2048";
  auto row =
      std::find_if(OPENAI_PRICES.begin(), OPENAI_PRICES.end(), [&](const OpenAiRow& r) { return r.model == model; });
  // An unlisted model borrows the first row's price but not the size scaling below, which tests
  // the model's own name.
  if (row == OPENAI_PRICES.end()) row = OPENAI_PRICES.begin();
  Decimal price = dollars(row->prices[quality_column(quality)][square ? 0 : 1]);
  // The sizes named here are priced by the table as it stands; only other sizes are scaled. At
  // medium quality 2048x1152 has a factor of 2.25, so 0.041 becomes 0.09225. The factor never
  // drops below 1, and a size that cannot be read leaves the table price unchanged.
  if (model == "gpt-image-2" && size != "auto" && size != "1024x1024" && size != "1536x1024" && size != "1024x1536") {
    if (const auto pair = size_pair(size)) {
      // The size factor is a double, carried over through its shortest text.
      const double factor =
          std::max(1.0, static_cast<double>(pair->first) * static_cast<double>(pair->second) / 1048576.0);
      price *= Decimal::from_double(factor);
    }
  }
  return price;
}

// A missing or null count is passed on as 1. The GPT Image 2.5 settings turn the value into a
// count whatever the model is.
std::int64_t ProviderPrices::openai_output_count(const Mapping& params) const {
  const Value* count = params.find("num_images");
  return models_->gpt_image25->direct_output_count(count != nullptr && !count->is_null() ? *count : Value(1));
}

// The price of one image: fal_cost and fal_text_cost multiply it by their own count. For the
// models priced by table the size plays no part, only the quality.
Decimal ProviderPrices::fal_gpt_quality_cost(const Mapping& params) const {
  const std::string model = providers::text_param(params, "model", "gpt-image-2");
  if (models_->gpt_image25->is_model(model)) {
    return models_->gpt_image25->reference_cost(params, providers::GptSizeSource::FAL_RESOLUTION);
  }
  const std::size_t column = quality_column(core::to_lower(providers::text_param(params, "quality", "medium")));
  for (const auto& row : FAL_GPT_PRICES) {
    if (row.model == model) return dollars(row.prices[column]);
  }
  return dollars(FAL_GPT_DEFAULT[column]);
}

// The price of the whole request, count included: seedream-v5-pro at auto_2K with three images is
// 0.135 x 3 = 0.405. A model that no branch names keeps the starting 0.035.
Decimal ProviderPrices::seedream_text_cost(const Mapping& params) const {
  const std::string model = seedream_model(providers::text_param(params, "model", "seedream-v5-lite"));
  const Decimal count(clamp_whole(params, "num_images", 1, 1, 6));
  Decimal unit = dollars("0.035");
  if (model == "seedream-v5-pro") {
    unit = providers::text_param(params, "seedream_image_size", "auto_1K") == "auto_2K" ? dollars("0.135")
                                                                                        : dollars("0.0675");
  } else if (model == "seedream-v4.5") {
    unit = dollars("0.04");
  } else if (model == "seedream-v4") {
    unit = dollars("0.03");
  }
  return unit * count;
}

// Counts references up to nine and leaves out the `image` input. Only the number matters here, so
// nested lists may be walked in any order.
std::int64_t ProviderPrices::seedream_reference_count(const Mapping& inputs) {
  const Value* reference = inputs.find("reference");
  if (reference == nullptr) return 0;
  std::int64_t total = 0;
  std::vector<const Value*> stack{reference};
  // The walk stops once nine are found, so a long list is not read to its end.
  while (!stack.empty() && total < 9) {
    const Value* value = stack.back();
    stack.pop_back();
    if (image_io::is_reference_collection(*value)) {
      total += static_cast<std::int64_t>(
          std::min<std::size_t>(9, image_io::ReferenceCollection::from_value(*value).items.size()));
    } else if (value->kind() == Value::Kind::List || value->kind() == Value::Kind::Tuple) {
      const auto& items = value->kind() == Value::Kind::List ? value->as_list() : value->as_tuple().items;
      for (const auto& item : items) stack.push_back(&item);
    } else if (!value->is_null()) {
      // Any other single value, a value not known while planning included.
      total += 1;
    }
  }
  // The last collection can carry the total past the limit: five single images and then a
  // collection of eight make 13, returned as 9.
  return std::min<std::int64_t>(total, 9);
}

// Used where the inputs are not at hand, so seedream-v5-pro is charged for nine references, the
// most seedream_reference_count returns. Two images at auto_1K cost 0.135 plus 0.0045 x 9 x 2, or
// 0.216.
Decimal ProviderPrices::seedream_edit_cost(const Mapping& params) const {
  Decimal price = seedream_text_cost(params);
  if (seedream_model(providers::text_param(params, "model", "seedream-v5-lite")) == "seedream-v5-pro") {
    price += dollars("0.0045") * Decimal(9) * Decimal(clamp_whole(params, "num_images", 1, 1, 6));
  }
  return price;
}

// The same sum as seedream_edit_cost but with the references really connected: one auto_1K image
// with two references costs 0.0675 + 0.009 = 0.0765. Other Seedream models pay nothing extra for
// references.
Decimal ProviderPrices::seedream_edit_input_cost(const Mapping& params, const Mapping& inputs) const {
  Decimal price = seedream_text_cost(params);
  if (seedream_model(providers::text_param(params, "model", "seedream-v5-lite")) == "seedream-v5-pro") {
    price += dollars("0.0045") * Decimal(seedream_reference_count(inputs)) *
             Decimal(clamp_whole(params, "num_images", 1, 1, 6));
  }
  return price;
}

// The model is always written into the copy, so provider_cost sees a resolved id even when the
// parameters hold an alias or no model.
Decimal ProviderPrices::byteplus_seedream_cost(const Mapping& params, std::int64_t references) const {
  const Mapping resolved =
      with_model(params, seedream_model(providers::text_param(params, "model", "seedream-v5-lite")));
  return models_->byteplus->provider_cost(resolved, Value(references));
}

Decimal ProviderPrices::fal_cost(const Mapping& params) const {
  const std::string raw = providers::text_param(params, "model", "gpt-image-2");
  // Tested with the name as given, before fal_runs_as maps it; the rules further down work on the
  // mapped name.
  if (models_->fal_extended->is_model(raw)) {
    return models_->fal_extended->estimate_cost(params, providers::FalTask::IMAGE_TO_IMAGE);
  }
  const std::string model = providers::fal_runs_as(raw);
  const providers::FalModel* row = providers::fal_model(model);
  // A retired model has no price: the estimate fails with the text its row carries.
  if (row != nullptr && !row->retired.empty()) throw ValueError(std::string(row->retired));
  // Must come before the count below, which stops at four, while Seedream allows six and applies
  // its own count.
  if (is_seedream(model)) return seedream_edit_cost(with_model(params, seedream_model(model)));
  const Decimal count(clamp_whole(params, "num_images", 1, 1, 4));
  if (row != nullptr && row->kind == providers::FalModelKind::FLUX_LORA) {
    const std::string aspect = providers::text_param(params, "aspect_ratio", "1:1");
    // The unit here is a million pixels, not 1048576, so a 1K square of 1048576 pixels rounds up
    // to 2 units and costs 0.07, while 1K at 16:9 has 589824 pixels and costs 0.035.
    const Decimal units = frame_units(resolution_edge(params), aspect, aspect == "auto" || aspect == "1:1", 1000000);
    return dollars("0.035") * std::max(Decimal(1), units) * count;
  }
  if (row != nullptr && !row->edit_unit.empty()) {
    // Without per-megapixel pricing the unit is a flat price per image, and resolution and aspect
    // are not read.
    if (!row->per_megapixel) return dollars(row->edit_unit) * count;
    const std::string aspect = providers::text_param(params, "aspect_ratio", "auto");
    // At 2K with "auto" the frame is a square of 4194304 pixels, exactly 4 units, so nothing is
    // rounded up.
    const Decimal units = frame_units(resolution_edge(params), aspect, aspect == "auto", 1048576);
    return dollars(row->edit_unit) * std::max(Decimal(1), units) * count;
  }
  if (model == "recraft-v3") return dollars("0.04");
  // The mapped model is written back, so the quality price is looked up for the model that runs,
  // not the name that was chosen.
  if (starts_with(model, "gpt-image-")) return count * fal_gpt_quality_cost(with_model(params, model));
  std::string resolution = core::to_upper(providers::text_param(params, "resolution", "1K"));
  // Without this the 0.75 multiplier would apply and give 0.1125; nano-banana-pro at 0.5K is
  // priced like 1K, at 0.15.
  if (model == "nano-banana-pro" && resolution == "0.5K") resolution = "1K";
  const Decimal multiplier = resolution == "0.5K" ? dollars("0.75")
                             : resolution == "2K" ? dollars("1.5")
                             : resolution == "4K" ? Decimal(2)
                                                  : Decimal(1);
  // A model that no rule has matched gets the last price, the same base as nano-banana-2.
  const Decimal base = model == "nano-banana-pro" ? dollars("0.15")
                       : model == "nano-banana"   ? dollars("0.039")
                                                  : dollars("0.08");
  Decimal per_image = base * multiplier;
  // Added after the multiplier, so the extras do not grow with the resolution: a 2K image with
  // high thinking and web search costs 0.08 x 1.5 + 0.002 + 0.015 = 0.137.
  if (model == "nano-banana-2") {
    if (providers::text_param(params, "thinking_level", "") == "high") per_image += dollars("0.002");
    if (providers::flag_param(params, "enable_web_search", false)) per_image += dollars("0.015");
  }
  return per_image * count;
}

// Only extended models and Seedream are priced by their inputs; for the rest this is fal_cost.
Decimal ProviderPrices::fal_input_cost(const Mapping& params, const Mapping& inputs) const {
  const std::string model = providers::text_param(params, "model", "gpt-image-2");
  if (models_->fal_extended->is_model(model)) {
    const InputAssets assets = input_assets(inputs);
    return models_->fal_extended->estimate_cost(params, providers::FalTask::IMAGE_TO_IMAGE, assets.megapixels,
                                                assets.count);
  }
  if (is_seedream(model)) return seedream_edit_input_cost(with_model(params, seedream_model(model)), inputs);
  return fal_cost(params);
}

std::int64_t ProviderPrices::fal_edit_count(const Mapping& params) const {
  const std::string model = providers::text_param(params, "model", "gpt-image-2");
  if (models_->fal_extended->is_model(model)) return models_->fal_extended->output_count(params);
  // These limits match the clamps in the cost rules, six for Seedream and four otherwise, so the
  // count and the price speak of the same number of images.
  return clamp_whole(params, "num_images", 1, 1, is_seedream(model) ? 6 : 4);
}

Decimal ProviderPrices::fal_text_cost(const Mapping& params) const {
  const std::string model = providers::text_param(params, "model", "nano-banana-2");
  if (models_->fal_extended->is_model(model)) {
    return models_->fal_extended->estimate_cost(params, providers::FalTask::TEXT_TO_IMAGE);
  }
  if (is_seedream(model)) return seedream_text_cost(with_model(params, seedream_model(model)));
  // Has to stand before the "krea-2-" test below, which would match this id too and price it by
  // the wrong table.
  if (model == "krea-2-turbo-open") {
    const std::string size = providers::text_param(params, "krea_open_image_size", "square_hd");
    // Priced by the exact pixels with no rounding to whole megapixels: one square_hd image costs
    // 0.008 x 1.048576 = 0.008388608. An unknown size counts as square_hd.
    const std::int64_t pixels = size == "square"                                      ? 262144
                                : size == "portrait_4_3" || size == "landscape_4_3"   ? 786432
                                : size == "portrait_16_9" || size == "landscape_16_9" ? 589824
                                                                                      : 1048576;
    return dollars("0.008") * Decimal(pixels) * dollars("0.000001") *
           Decimal(clamp_whole(params, "num_images", 1, 1, 4));
  }
  if (starts_with(model, "krea-2-")) {
    Mapping one = params;
    // These models are priced for one image whatever was asked; krea_text_cost would otherwise
    // multiply by up to four.
    one.set("num_images", Value(1));
    return krea_text_cost(one);
  }
  if (starts_with(model, "gpt-image-")) {
    return Decimal(clamp_whole(params, "num_images", 1, 1, 4)) * fal_gpt_quality_cost(params);
  }
  // Flat prices without a count, in step with fal_text_count, which returns 1 for ids starting
  // with "recraft-".
  constexpr std::array<std::pair<std::string_view, std::string_view>, 7> recraft{{
      {"recraft-v3", "0.04"},
      {"recraft-v4", "0.04"},
      {"recraft-v4-pro", "0.25"},
      {"recraft-v4.1", "0.035"},
      {"recraft-v4.1-utility", "0.035"},
      {"recraft-v4.1-pro", "0.21"},
      {"recraft-v4.1-utility-pro", "0.21"},
  }};
  for (const auto& [id, price] : recraft) {
    if (id == model) return dollars(price);
  }
  // The edit price, for the model as this rule read it.
  return fal_cost(with_model(params, model));
}

Decimal ProviderPrices::fal_text_input_cost(const Mapping& params, const Mapping& inputs) const {
  const std::string model = providers::text_param(params, "model", "nano-banana-2");
  // References turn an extended model's request into an edit, priced with their megapixels. An
  // `image` input alone does not, because only `references` is tested.
  if (models_->fal_extended->is_model(model) && input_assets(inputs).references > 0) {
    return fal_input_cost(params, inputs);
  }
  return fal_text_cost(params);
}

std::int64_t ProviderPrices::fal_text_count(const Mapping& params) const {
  const std::string model = seedream_model(providers::text_param(params, "model", "nano-banana-2"));
  // Krea ids are listed one by one, not by prefix, because krea-2-turbo-open is priced for up to
  // four images and must keep its count.
  if (starts_with(model, "recraft-") || model == "krea-2-large" || model == "krea-2-medium" ||
      model == "krea-2-medium-turbo") {
    return 1;
  }
  return fal_edit_count(params);
}

Decimal ProviderPrices::krea_text_cost(const Mapping& params) {
  const std::string model = providers::text_param(params, "model", "krea-2-medium");
  // Base, with style references, with a moodboard.
  std::array<std::string_view, 3> row{"0.030", "0.035", "0.040"};
  if (model == "krea-2-large") row = {"0.060", "0.065", "0.070"};
  if (model == "krea-2-medium-turbo") row = {"0.015", "0.0175", "0.020"};
  // A moodboard outranks style references when both are set, and an id of blanks counts as none.
  // Two krea-2-large images with style references cost 0.065 x 2 = 0.13.
  const std::size_t column = !core::strip_text(providers::text_param(params, "moodboard_id", "")).empty() ? 2
                             : providers::flag_param(params, "has_style_references", false)               ? 1
                                                                                                          : 0;
  return dollars(row[column]) * Decimal(clamp_whole(params, "num_images", 1, 1, 4));
}

Decimal ProviderPrices::recraft_cost(const Mapping& params) {
  const std::string model = providers::text_param(params, "model", "recraftv4_1");
  // These ids use underscores and no dots, unlike the fal Recraft ids in fal_text_cost, so the two
  // tables cannot stand in for each other.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 8> prices{{
      {"recraftv4_1", "0.035"},
      {"recraftv4_1_utility", "0.035"},
      {"recraftv4_1_pro", "0.21"},
      {"recraftv4_1_utility_pro", "0.21"},
      {"recraftv4", "0.04"},
      {"recraftv4_pro", "0.25"},
      {"recraftv3", "0.04"},
      {"recraftv2", "0.022"},
  }};
  // Stays in force when no row matches, so an unknown model is still priced instead of failing.
  Decimal per_image = dollars("0.04");
  for (const auto& [id, price] : prices) {
    if (id == model) per_image = dollars(price);
  }
  return per_image * Decimal(clamp_whole(params, "num_images", 1, 1, 6));
}

// Each doubling of the scale quadruples the price. The text must match exactly; anything else is
// priced as 2x.
Decimal ProviderPrices::magnific_cost(const Mapping& params) {
  const std::string scale = providers::text_param(params, "scale_factor", "2x");
  if (scale == "4x") return dollars("0.80");
  if (scale == "8x") return dollars("3.20");
  if (scale == "16x") return dollars("12.80");
  return dollars("0.20");
}

Decimal ProviderPrices::gemini_cost(const Mapping& params) {
  const std::string model = providers::text_param(params, "model", "gemini-3.1-flash-image");
  const std::string size = core::to_upper(providers::text_param(params, "image_size", "1K"));
  // This model has one price at any size, so it returns before the size is looked at.
  if (model == "gemini-3.1-flash-lite-image") return dollars("0.0336");
  // Only 4K changes the price for this family, so 1K and 2K both cost 0.134; the steps below are
  // for the remaining models.
  if (starts_with(model, "gemini-3-pro")) return size == "4K" ? dollars("0.24") : dollars("0.134");
  if (size == "512" || size == "0.5K") return dollars("0.045");
  if (size == "2K") return dollars("0.101");
  if (size == "4K") return dollars("0.151");
  return dollars("0.067");
}

Decimal ProviderPrices::krea_enhance_cost(const Mapping& params) {
  return providers::decimal_param(params, "cost_usd", dollars("0.04"));
}

}  // namespace tessary::nodes
