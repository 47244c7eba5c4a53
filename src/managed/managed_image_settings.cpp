/*
 * Turns the parameters of an image node into the settings JSON a provider receives, and turns such
 * settings back into a price tier returned as text. Two dispatchers choose the family's functions
 * through image_family, so settings and tier of one model go through the same family. A tier is
 * built as a mixed-radix number: each choice is a digit, multiplied by the number of values the
 * next digit can take, with the image count minus one as the lowest digit. Because of that, the
 * order of the lookup arrays and the multipliers are part of the price table's layout.
 */
#include "managed/managed_image_settings.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"
#include "managed/internal/managed_values.hpp"
#include "providers/fal_image_arguments.hpp"
#include "providers/native_image_settings.hpp"

namespace tessary::managed {
namespace {

using core::append_member;
using internal::flag_or;
using internal::given;
using internal::index_of;
using internal::text_or;

// The whole `num_images` of recomputed settings, or `invalid`.
std::int64_t settings_count(const core::Json& settings, const char* invalid) {
  const auto count = internal::json_integer(core::find_member(settings, "num_images"));
  if (!count) throw ValueError(invalid);
  return *count;
}

// A missing key and a value of another type both read as false, so only a JSON true moves a tier.
bool settings_flag(const core::Json& settings, std::string_view key) {
  const core::Json* value = core::find_member(settings, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

constexpr const char* NANO_INVALID = "Nano settings are invalid";
constexpr const char* RECRAFT_V2_INVALID = "Recraft V2 image settings are invalid";
constexpr const char* GPT25_INVALID = "GPT Image 2.5 managed settings are invalid";
// The position in these two arrays is the resolution digit of the Nano tier, so inserting or
// reordering entries shifts the tiers behind it. The same name has a different digit per model:
// "2K" is 2 here and 1 in the Pro array.
constexpr std::array<std::string_view, 4> NANO2_RESOLUTIONS{"0.5K", "1K", "2K", "4K"};
constexpr std::array<std::string_view, 3> NANO_PRO_RESOLUTIONS{"1K", "2K", "4K"};
// The position is the size digit of the GPT Image 2.5 tier. A requested size is matched by pixel
// area, not by its sides.
constexpr std::array<PixelSize, 6> GPT25_REFERENCE_SIZES{
    {{1024, 768}, {1024, 1024}, {1024, 1536}, {1920, 1080}, {2560, 1440}, {3840, 2160}}};
// The position is the quality digit, and the length of this array is the multiplier of the size
// digit above it.
constexpr std::array<std::string_view, 5> GPT25_QUALITIES{"low", "medium", "high", "xhigh", "max"};

}  // namespace

ImageFamily image_family(std::string_view model) noexcept {
  // The order of these tests decides the family of a name that more than one list holds; the first
  // hit wins.
  if (index_of(GPT_IMAGE2_MODELS, model)) return ImageFamily::GPT_IMAGE2;
  if (index_of(STARTER_CUSTOMER_IMAGE_MODELS, model)) return ImageFamily::STARTER;
  if (index_of(GPT_IMAGE25_MODELS, model)) return ImageFamily::GPT_IMAGE25;
  if (index_of(KREA_SETTINGS_MODELS, model)) return ImageFamily::KREA;
  if (index_of(RECRAFT_V2_MODELS, model)) return ImageFamily::RECRAFT_V2;
  if (index_of(NANO_SETTINGS_MODELS, model)) return ImageFamily::NANO;
  if (index_of(RECRAFT_SETTINGS_MODELS, model)) return ImageFamily::RECRAFT_V4;
  return ImageFamily::SEEDREAM;
}

core::Json native_image_settings(const providers::GptImage25& gpt, std::string_view model, const core::Mapping& params,
                                 std::optional<PixelSize> source) {
  // Only the two GPT families look at the source size, and only GPT Image 2.5 needs the `gpt`
  // object; the other families work from the parameters alone.
  switch (image_family(model)) {
    case ImageFamily::GPT_IMAGE2: return native_gpt_image2_settings(model, params, source);
    case ImageFamily::STARTER: return native_starter_customer_image_settings(model, params);
    case ImageFamily::GPT_IMAGE25: return native_gpt_image25_managed_settings(gpt, model, params, source);
    case ImageFamily::KREA: return providers::native_krea_settings(model, params);
    case ImageFamily::RECRAFT_V2: return native_recraft_v2_settings(params);
    case ImageFamily::NANO: return native_nano_settings(model, params);
    case ImageFamily::RECRAFT_V4: return native_recraft_settings(params);
    case ImageFamily::SEEDREAM: return native_seedream_settings(model, params);
  }
  // Every enumerator returns inside the switch, so this line answers only for a value outside them
  // and gives the function a return on each path.
  return native_seedream_settings(model, params);
}

std::string native_image_settings_tier(std::string_view model, const core::Json& settings, std::int64_t input_count) {
  switch (image_family(model)) {
    case ImageFamily::GPT_IMAGE2: return native_gpt_image2_settings_tier(model, settings, input_count);
    case ImageFamily::STARTER: return native_starter_customer_image_settings_tier(model, settings, input_count);
    case ImageFamily::GPT_IMAGE25: return native_gpt_image25_settings_tier(model, settings, input_count);
    case ImageFamily::KREA: return native_krea_settings_tier(model, settings, input_count);
    // Both Recraft families have a single tier, "0", which does not depend on the settings; the
    // only thing left to check is that there are no input images.
    case ImageFamily::RECRAFT_V2:
      if (input_count != 0) throw ValueError("Recraft V2 text contract does not accept images");
      return "0";
    case ImageFamily::NANO: return native_nano_settings_tier(model, settings, input_count);
    case ImageFamily::RECRAFT_V4:
      if (input_count != 0) throw ValueError("Recraft text contract does not accept images");
      return "0";
    case ImageFamily::SEEDREAM: return native_seedream_settings_tier(model, settings, input_count);
  }
  return native_seedream_settings_tier(model, settings, input_count);
}

// -- Nano Banana Pro and 2

core::Json native_nano_settings(std::string_view model, const core::Mapping& params) {
  // Each default applies when the parameter is absent. A value that is not a whole number leaves
  // the optional empty and refuses the request, the seed included.
  const auto count = internal::whole_or(params, "num_images", 1);
  const auto tolerance = internal::whole_or(params, "safety_tolerance", 4);
  const auto seed = internal::whole_or(params, "seed", -1);
  if (!count || !tolerance || !seed) throw ValueError(NANO_INVALID);
  core::Json settings = internal::object_with(11);
  // The count is pulled into 1..4 instead of being refused: 0 becomes 1 and 9 becomes 4. The tier
  // relies on this range, since it reserves four values for the count.
  append_member(settings, "num_images", std::clamp<std::int64_t>(*count, 1, 4));
  append_member(settings, "output_format", text_or(params, "output_format", "jpeg"));
  append_member(settings, "sync_mode", flag_or(params, "sync_mode", false));
  append_member(settings, "safety_tolerance", *tolerance);
  append_member(settings, "limit_generations", flag_or(params, "limit_generations", true));
  append_member(settings, "resolution", providers::fal_resolution(model, given(params, "resolution")));
  append_member(settings, "enable_web_search", flag_or(params, "enable_web_search", false));
  // "auto" is expressed by leaving the member out, as are a blank system prompt and a negative
  // seed below.
  if (std::string aspect = text_or(params, "aspect_ratio", "auto"); aspect != "auto") {
    append_member(settings, "aspect_ratio", std::move(aspect));
  }
  if (std::string prompt = core::strip_text(text_or(params, "system_prompt", "")); !prompt.empty()) {
    append_member(settings, "system_prompt", std::move(prompt));
  }
  if (*seed >= 0) append_member(settings, "seed", *seed);
  // Only this model gets a thinking level, "minimal" unless told otherwise; "off" leaves the
  // member out. The tier function reads the level back for the same model only.
  if (model == "nano-banana-2") {
    if (std::string thinking = text_or(params, "thinking_level", "minimal"); thinking != "off") {
      append_member(settings, "thinking_level", std::move(thinking));
    }
  }
  return settings;
}

std::string native_nano_settings_tier(std::string_view model, const core::Json& settings, std::int64_t input_count) {
  if (input_count < 0 || input_count > 14) throw ValueError("Nano input count is invalid");
  const bool nano2 = model == "nano-banana-2";
  const std::string_view resolution = internal::text_view(settings, "resolution").value_or("");
  const auto index = nano2 ? index_of(NANO2_RESOLUTIONS, resolution) : index_of(NANO_PRO_RESOLUTIONS, resolution);
  if (!index) throw ValueError("Nano resolution is invalid");
  const std::int64_t count = settings_count(settings, NANO_INVALID);
  // Resolution and web search form the base. For nano-banana-2 with "2K" (index 2) and web search
  // on, it is 2 * 2 + 1 = 5.
  const std::int64_t base =
      static_cast<std::int64_t>(*index) * 2 + (settings_flag(settings, "enable_web_search") ? 1 : 0);
  const bool high = internal::text_view(settings, "thinking_level").value_or("") == "high";
  // The thinking digit exists for nano-banana-2 only, and every level except "high" shares the
  // value 0. The base 5 with "high" gives 11.
  const std::int64_t tier = nano2 ? base * 2 + (high ? 1 : 0) : base;
  // With input images the tier gains a digit of 14 values for 1 to 14 images. Tier 11 with 3
  // images gives 11 * 14 + 2 = 156, and two output images then give 156 * 4 + 1 = 625.
  const std::int64_t input_tier = input_count > 0 ? tier * 14 + input_count - 1 : tier;
  return internal::tier_text(input_tier * 4 + count - 1);
}

// -- Recraft

core::Json native_recraft_v2_settings(const core::Mapping& params) {
  // The specific parameter wins over the general one, and the default applies only when neither
  // gives a text.
  const std::string size = text_or(params, "recraft_size", text_or(params, "size", "1:1"));
  const std::string style = text_or(params, "recraft_style", text_or(params, "style", "any"));
  const core::Value* safety = params.find("enable_safety_checker");
  // An absent safety parameter counts as on. One that is present must be the boolean true; false
  // or another type refuses the request, which is why the setting below can be written as a
  // constant true.
  const bool safety_on = safety == nullptr || (safety->is_bool() && safety->as_bool());
  const auto row = std::find_if(RECRAFT_V2_SIZES.begin(), RECRAFT_V2_SIZES.end(),
                                [&](const RecraftV2Size& entry) { return entry.parameter == size; });
  if (row == RECRAFT_V2_SIZES.end() || !index_of(RECRAFT_V2_STYLES, style) || !safety_on) {
    throw ValueError(RECRAFT_V2_INVALID);
  }
  core::Json settings = internal::object_with(11);
  // A width of zero marks a row with a named size: "4:3" sends "landscape_4_3", while "3:2" sends
  // 1536 by 1024.
  if (row->width != 0) {
    append_member(settings, "image_size", providers::size_object({row->width, row->height}));
  } else {
    append_member(settings, "image_size", std::string(row->named));
  }
  append_member(settings, "style", style);
  append_member(settings, "enable_safety_checker", true);
  return settings;
}

core::Json native_recraft_settings(const core::Mapping& params) {
  core::Json settings = internal::object_with(11);
  append_member(settings, "image_size", text_or(params, "recraft_size", "square_hd"));
  append_member(settings, "enable_safety_checker", flag_or(params, "enable_safety_checker", true));
  const std::string colors = text_or(params, "recraft_colors", "");
  core::Json palette = core::Json::array();
  std::size_t start = 0;
  // The `<=` lets the loop visit the empty piece after a trailing comma, and an empty text once.
  // Without a further comma, find answers npos, which min turns into the text's length, so `end +
  // 1` ends the loop and cannot wrap.
  while (start <= colors.size()) {
    const std::size_t end = std::min(colors.find(',', start), colors.size());
    const std::string entry = core::strip_text(std::string_view(colors).substr(start, end - start));
    if (!entry.empty()) {
      // The number in the label counts the colours kept so far, not the commas, so blank entries
      // are skipped without using up a number.
      palette.push_back(providers::recraft_rgb(entry, fmt::format("Palette color {}", palette.size() + 1)));
    }
    start = end + 1;
  }
  if (!palette.empty()) append_member(settings, "colors", std::move(palette));
  if (std::string background = core::strip_text(text_or(params, "recraft_background_color", "")); !background.empty()) {
    append_member(settings, "background_color", providers::recraft_rgb(background, "Background color"));
  }
  return settings;
}

// -- Seedream

core::Json native_seedream_settings(std::string_view model, const core::Mapping& params) {
  return providers::seedream_settings(model, params);
}

std::string native_seedream_settings_tier(std::string_view model, const core::Json& settings,
                                          std::int64_t input_count) {
  if (input_count < 0) throw ValueError("Seedream input count is invalid");
  const std::int64_t count = settings_count(settings, "Seedream settings are invalid");
  const bool pro = providers::seedream_model_id(model) == "seedream-v5-pro";
  // The first input image adds nothing to the tier; only the ones after it count.
  const std::int64_t extra = std::max<std::int64_t>(0, input_count - 1);
  const bool auto_2k = internal::text_view(settings, "image_size").value_or("") == "auto_2K";
  // Pro has two values per extra image, told apart by "auto_2K". Three images with "auto_2K" give
  // 2 * 2 + 1 = 5, and two outputs then give 5 * 6 + 1 = 31. Another model with the same counts
  // gets 2 * 6 + 1 = 13.
  const std::int64_t input_tier = extra * (pro ? 2 : 1) + (pro && auto_2k ? 1 : 0);
  return internal::tier_text(input_tier * 6 + count - 1);
}

// -- Krea

std::string native_krea_settings_tier(std::string_view model, const core::Json& settings, std::int64_t input_count) {
  if (!index_of(KREA_SETTINGS_MODELS, model)) throw ValueError("Unsupported Krea settings model");
  if (input_count < 0) throw ValueError("Krea reference count is invalid");
  const std::int64_t count = settings_count(settings, "Krea settings are invalid");
  // This model is priced by size and acceleration and takes no references. "portrait_4_3" (index
  // 2) with "regular" and three images gives (2 * 2 + 1) * 4 + 2 = 22.
  if (model == "krea-2-turbo-open") {
    const auto size = index_of(KREA_OPEN_SIZES, internal::text_view(settings, "image_size").value_or(""));
    if (input_count != 0 || !size) throw ValueError("Krea Turbo Open settings are invalid");
    const bool regular = internal::text_view(settings, "acceleration").value_or("") == "regular";
    return internal::tier_text((static_cast<std::int64_t>(*size) * 2 + (regular ? 1 : 0)) * 4 + count - 1);
  }
  if (input_count > 10) throw ValueError("Krea reference count is invalid");
  // The other models distinguish only between no references and some: one reference and ten share
  // a tier, so two images with references give 5.
  return internal::tier_text((input_count > 0 ? 1 : 0) * 4 + count - 1);
}

// -- GPT Image 2.5

core::Json native_gpt_image25_managed_settings(const providers::GptImage25& gpt, std::string_view model,
                                               const core::Mapping& params, std::optional<PixelSize> source) {
  core::Json settings = providers::native_gpt_image25_settings(gpt, model, params, source);
  // Checked after the shared rules, so a transparent JPEG keeps its own
  // message; the own-key requests never ask for a synchronous answer either.
  if (flag_or(params, "sync_mode", false)) throw ValueError(GPT25_INVALID);
  return settings;
}

std::string native_gpt_image25_settings_tier(std::string_view model, const core::Json& settings,
                                             std::int64_t input_count) {
  if (!index_of(GPT_IMAGE25_MODELS, model) || input_count < 0 || input_count > 16) {
    throw ValueError("GPT Image 2.5 input count is invalid");
  }
  const core::Json* image_size = core::find_member(settings, "image_size");
  // A missing or unreadable side becomes 0, which the range check below refuses.
  const std::int64_t width =
      image_size != nullptr ? internal::json_integer(core::find_member(*image_size, "width")).value_or(0) : 0;
  const std::int64_t height =
      image_size != nullptr ? internal::json_integer(core::find_member(*image_size, "height")).value_or(0) : 0;
  std::string_view quality = internal::text_view(settings, "quality").value_or("");
  // "auto" is priced as the highest quality, because the settings do not say which one will be
  // used.
  if (quality == "auto") quality = "max";
  const auto quality_index = index_of(GPT25_QUALITIES, quality);
  // The upper bound on both sides keeps their product within 64 bits when the area is computed.
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX || !quality_index) {
    throw ValueError(GPT25_INVALID);
  }
  const std::int64_t count = settings_count(settings, GPT25_INVALID);
  const std::int64_t area = width * height;
  // Finds the reference with the smallest area that still covers the request; one larger than all
  // references keeps the last index. 1200 by 1000 is 1,200,000 pixels, above 1024 by 1024, so it
  // lands on 1024 by 1536 (index 2).
  std::size_t size_index = GPT25_REFERENCE_SIZES.size() - 1;
  std::optional<std::int64_t> best_area;
  for (std::size_t i = 0; i < GPT25_REFERENCE_SIZES.size(); ++i) {
    const std::int64_t reference = GPT25_REFERENCE_SIZES[i].width * GPT25_REFERENCE_SIZES[i].height;
    if (reference >= area && (!best_area || reference < *best_area)) {
      best_area = reference;
      size_index = i;
    }
  }
  // Index 2 with "high" (index 2) gives 2 * 5 + 2 = 12. Three input images make it 12 * 16 + 2 =
  // 194, and two outputs then give 194 * 4 + 1 = 777.
  const std::int64_t output_tier = static_cast<std::int64_t>(size_index * GPT25_QUALITIES.size() + *quality_index);
  const std::int64_t input_tier = input_count == 0 ? output_tier : output_tier * 16 + input_count - 1;
  return internal::tier_text(input_tier * 4 + count - 1);
}

}  // namespace tessary::managed
