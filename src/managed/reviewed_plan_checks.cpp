/*
 * Recomputes from a node's inputs and parameters what its reviewed plan should say, and refuses at
 * the first difference. A plan for another node is passed over. Otherwise the checks run in a
 * fixed order: provider inputs, prompt, operation binding, then either a fal profile that settles
 * the rest, or the media followed by the billable settings. For the latter, helpers chosen by the
 * operation's shape and role write into one shared `expected` object, which is then compared with
 * the plan's. Later steps lean on earlier ones having passed, so the order must stay.
 */
#include "managed/reviewed_plan_checks.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "executor/executor_errors.hpp"
#include "graph/node_registry.hpp"
#include "image_io/image_result.hpp"
#include "managed/gpt_image2_tiers.hpp"
#include "managed/managed_3d_settings.hpp"
#include "managed/managed_image_settings.hpp"
#include "managed/managed_video_settings.hpp"
#include "managed/openai_image_profiles.hpp"
#include "managed/operation_bindings.hpp"
#include "managed/settings_equality.hpp"
#include "managed/text_agent_plan_tier.hpp"
#include "storage/packaged_contracts.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using core::Mapping;
using core::Value;
using executor::ExecutionShapeError;
using graph::ReviewedPlanRole;

// The categories travel with each refusal and are kept when the outer handler rebuilds the error
// under the node's type.
constexpr const char* QUOTE_BINDING = "quote_binding";
constexpr const char* CREATIVE_SETTINGS = "creative_settings";
constexpr const char* REFERENCE_DECLARATION = "reference_declaration";
constexpr const char* INPUT_SHAPE = "input_shape";

constexpr std::string_view BILLABLE_MISMATCH =
    "Canonical execution plan billable settings do not match the resolved graph parameters";

// Names no operation; `validate_canonical_execution_inputs` adds it as the refusal passes through.
[[noreturn]] void refuse(std::string_view message, const char* category) {
  throw ExecutionShapeError(std::string(message), category);
}

// Absent and null inputs are both read as not connected.
const Value* connected_input(const Mapping& inputs, std::string_view port) {
  const Value* value = inputs.find(port);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// A missing member and one of another type both read as empty text, so callers cannot tell them
// apart.
std::string text_of(const Json& object, std::string_view key) {
  const Json* value = core::find_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The node's text from its input when that is non-empty text, else from its
// parameter, trimmed.
std::string input_or_param_text(const Mapping& inputs, const Mapping& params, std::string_view name) {
  // An input of blanks gives way to the parameter: input "  " and parameter " hi " yield "hi". If
  // neither holds text the result is empty.
  if (const Value* input = inputs.find(name); input != nullptr && input->is_text()) {
    std::string text = core::strip_text(input->as_text());
    if (!text.empty()) return text;
  }
  const Value* param = params.find(name);
  return param != nullptr && param->is_text() ? core::strip_text(param->as_text()) : std::string();
}

// An unconnected port, a value that is no image and an unreadable handle all give nothing. Some
// callers turn that into a refusal, others go on without a size.
std::optional<image_io::ImageResult> image_input(const Mapping& inputs) {
  const Value* image = connected_input(inputs, "image");
  if (image == nullptr || !image_io::is_image_result(*image)) return std::nullopt;
  try {
    return image_io::ImageResult::from_value(*image);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A handle with a side below 1 counts as having no known size, so that no settings or tier are
// worked out from a zero dimension.
std::optional<providers::PixelSize> source_size(const Mapping& inputs) {
  const auto image = image_input(inputs);
  if (!image || image->width < 1 || image->height < 1) return std::nullopt;
  return providers::PixelSize{image->width, image->height};
}

// A value that cannot be normalized counts as no images instead of refusing, so counts built on
// this read zero for it.
std::vector<image_io::ImageResult> images_on(const Mapping& inputs, std::string_view port) {
  const Value* value = connected_input(inputs, port);
  if (value == nullptr) return {};
  try {
    return image_io::normalize_references(*value);
  } catch (const Error&) {
    return {};
  }
}

std::int64_t count_on(const Mapping& inputs, std::string_view port) {
  return static_cast<std::int64_t>(images_on(inputs, port).size());
}

// A number that is no boolean, finite.
std::optional<double> finite_number(const Value* value) {
  // Text is not converted here, unlike in `whole_number`: "2" gives nothing.
  if (value == nullptr || value->is_bool()) return std::nullopt;
  double number = 0;
  if (value->is_int()) {
    number = static_cast<double>(value->as_int());
  } else if (value->is_float()) {
    number = value->as_float();
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// A whole number as the dynamic language's int() reads one: an integer, a
// number cut toward zero, or a text of digits.
std::optional<std::int64_t> whole_number(const Value& value) {
  // true gives 1, 3.9 gives 3, -3.9 gives -3 and " +7 " gives 7, while "7.5" gives nothing because
  // characters remain after the digits.
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_int()) return value.as_int();
  if (value.is_float()) {
    const double number = value.as_float();
    // The bound lies below the largest 64-bit integer, about 9.22e18, so the cast that follows is
    // defined.
    if (!std::isfinite(number) || std::fabs(number) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(number));
  }
  if (value.is_text()) {
    const std::string text = core::strip_text(value.as_text());
    std::int64_t out = 0;
    // from_chars accepts no leading plus sign, so it is stepped over. The parse must reach the end
    // of the text to count.
    const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), out);
    if (error == std::errc() && end == text.data() + text.size() && begin != end) return out;
  }
  return std::nullopt;
}

// The fallback stands in only for a missing parameter. One of another type, even 8.0, gives
// nothing, and the caller refuses it.
std::optional<std::int64_t> integer_param(const Mapping& params, std::string_view name, std::int64_t fallback) {
  const Value* value = params.find(name);
  if (value == nullptr) return fallback;
  if (!value->is_int()) return std::nullopt;
  return value->as_int();
}

// The ceiling of width x height / 1,000,000 in whole megapixels.
std::int64_t megapixels(std::int64_t width, std::int64_t height) {
  // Adding 999,999 before the division rounds up: 1920 x 1080 is 2,073,600 and gives 3, while 1000
  // x 1000 gives exactly 1. The 128-bit product cannot overflow for 64-bit sides.
  const auto area = static_cast<__int128>(width) * height;
  return static_cast<std::int64_t>((area + 999'999) / 1'000'000);
}

std::string model_of(const Mapping& params) {
  const Value* model = params.find("model");
  return model != nullptr && model->is_text() ? model->as_text() : std::string();
}

// The keys of a JSON object are distinct, so equal sizes plus every key being expected means that
// the two sets are the same.
bool keys_exactly(const Json& provider_inputs, std::set<std::string> expected) {
  if (!provider_inputs.is_object() || provider_inputs.size() != expected.size()) return false;
  for (const auto& [key, value] : provider_inputs.items()) {
    if (!expected.contains(key)) return false;
  }
  return true;
}

// Collects the declared names without complaint about bad entries; it is called after the media
// check, which has by then refused malformed and repeated declarations.
std::set<std::string> declared_fields(const Json& plan) {
  std::set<std::string> out;
  if (const Json* assets = core::find_member(plan, "input_assets"); assets != nullptr && assets->is_array()) {
    for (const Json& asset : *assets) {
      const Json* field = asset.is_object() ? core::find_member(asset, "field_name") : nullptr;
      if (field != nullptr && field->is_string()) out.insert(field->get<std::string>());
    }
  }
  return out;
}

// A declared asset has an entry of its own in the provider inputs, so the fixed keys and the asset
// names together form the full key set.
std::set<std::string> with_fields(std::initializer_list<std::string> keys, const std::set<std::string>& fields) {
  std::set<std::string> out(keys);
  out.insert(fields.begin(), fields.end());
  return out;
}

const Json& creative_settings_of(const Json& provider_inputs) {
  // Static, because a reference to it is returned. Missing settings thus read as JSON null, which
  // the comparison then sees.
  static const Json none;
  const Json* settings = core::find_member(provider_inputs, "creative_settings");
  return settings != nullptr ? *settings : none;
}

// Everything one check reads, gathered once.
struct CheckInputs {
  // The reference members point into objects held by the caller, so this struct must not outlive
  // the `check_node` call that builds it. The others are copies derived from the plan, the
  // parameters and the bindings.
  const Json& plan;
  const Json& provider_inputs;
  const Mapping& inputs;
  const Mapping& params;
  const graph::NodeDefinition& definition;
  const ReviewedPlanRole& role;
  const ReviewedPlanServices& services;
  Json identity;
  std::string operation_id;
  Json schema_version;
  std::string shape;
  std::string model;
  // The asset names from the plan's `input_assets`; the helpers add them to the keys they expect.
  std::set<std::string> fields;
};

// a. The video utilities.
void video_utility(const CheckInputs& in, Json& expected) {
  // Checks two things: the creative settings rebuilt from the parameters, and the billed quantity,
  // which comes from a separate parameter that is no part of those settings.
  if (!keys_exactly(in.provider_inputs, {"source_video", "creative_settings"})) {
    refuse("Canonical execution plan video utility input shape is invalid", INPUT_SHAPE);
  }
  Json settings;
  std::string priced_param;
  std::string priced_key;
  double bound = 0;
  if (in.shape == "source_video_and_upscale_settings") {
    const Value* given = in.params.find("scale");
    // A missing scale means 2.0, while one that is present but no finite number refuses. The
    // limits 1.01 and 8 are themselves allowed.
    const std::optional<double> scale = given == nullptr ? std::optional<double>(2.0) : finite_number(given);
    if (!scale || *scale < 1.01 || *scale > 8) {
      refuse("Canonical execution plan video upscale settings are invalid", CREATIVE_SETTINGS);
    }
    settings = Json{{"scale", *scale}};
    // The parameter read for the price and the key it is billed under have different names, here
    // and in the other branch.
    priced_param = "output_megapixels";
    priced_key = "megapixels";
    bound = 512;
  } else {
    const auto fail = [] {
      refuse("Canonical execution plan frame interpolation settings are invalid", CREATIVE_SETTINGS);
    };
    const auto flag = [&](std::string_view name) {
      const Value* value = in.params.find(name);
      // Both switches are on when the parameter is missing; a value that is no boolean refuses.
      if (value == nullptr) return true;
      if (!value->is_bool()) fail();
      return value->as_bool();
    };
    const auto choice = [&](std::string_view name, std::string_view fallback,
                            std::initializer_list<std::string_view> allowed) {
      const Value* value = in.params.find(name);
      // A value that is no text becomes "", which none of the lists contains, so it ends in the
      // refusal below.
      const std::string text = value == nullptr ? std::string(fallback) : value->is_text() ? value->as_text() : "";
      for (std::string_view candidate : allowed) {
        if (candidate == text) return text;
      }
      fail();
      return text;
    };
    const std::optional<std::int64_t> frames = integer_param(in.params, "num_frames", 1);
    const std::optional<std::int64_t> fps = integer_param(in.params, "fps", 8);
    // An empty optional means the parameter was given with another type. These tests come before
    // the dereferences in the settings object.
    if (!frames || *frames < 1 || *frames > 8 || !fps || *fps < 1 || *fps > 240) fail();
    const bool scenes = flag("use_scene_detection");
    const bool calculated = flag("use_calculated_fps");
    settings = Json{{"num_frames", *frames},
                    {"use_scene_detection", scenes},
                    {"use_calculated_fps", calculated},
                    {"fps", *fps},
                    {"video_quality", choice("video_quality", "high", {"low", "medium", "high", "maximum"})},
                    {"video_write_mode", choice("video_write_mode", "balanced", {"fast", "small", "balanced"})}};
    priced_param = "compute_seconds";
    priced_key = "duration_seconds";
    bound = 3600;
  }
  const std::optional<double> priced = finite_number(in.params.find(priced_param));
  // A started unit is billed in full: 2.1 megapixels become 3. A missing quantity gives 0, which
  // the lower bound refuses as well.
  const double ceiling = priced ? std::ceil(*priced) : 0;
  // The same comparison serves the creative settings of the other kinds below, not only the 3D
  // ones its name suggests.
  if (!native_3d_settings_equal(creative_settings_of(in.provider_inputs), settings) || !priced || ceiling < 1 ||
      ceiling > bound) {
    refuse("Canonical execution plan video utility settings are invalid", CREATIVE_SETTINGS);
  }
  // Billed quantities are written as text, because the final comparison accepts only text values.
  expected[priced_key] = std::to_string(static_cast<std::int64_t>(ceiling));
}

// b. The Text Agent.
void text_agent(const CheckInputs& in, Json& expected) {
  // The prompt is checked first, then the exact key set, then the tier, so that each kind of
  // difference gets its own message.
  const std::string system_prompt = input_or_param_text(in.inputs, in.params, "system_prompt");
  const Json* planned = core::find_member(in.provider_inputs, "system_prompt");
  if (planned != nullptr && !planned->is_string()) {
    refuse("Canonical execution plan Text Agent system prompt does not match the resolved graph parameters",
           QUOTE_BINDING);
  }
  // A missing planned prompt counts as empty. The planned text is compared as it stands while the
  // node's own is trimmed, so a plan with surrounding blanks does not match.
  if ((planned != nullptr ? planned->get<std::string>() : std::string()) != system_prompt) {
    refuse("Canonical execution plan Text Agent system prompt does not match the resolved graph parameters",
           QUOTE_BINDING);
  }
  std::set<std::string> keys = with_fields({"prompt", "creative_settings"}, in.fields);
  // The key is expected only when there is a prompt: a plan that carries an empty `system_prompt`
  // passes the text comparison but fails the key check.
  if (!system_prompt.empty()) keys.insert("system_prompt");
  if (!keys_exactly(in.provider_inputs, keys)) {
    refuse("Canonical execution plan Text Agent assets do not match the resolved graph input", REFERENCE_DECLARATION);
  }
  std::int64_t images = 0;
  if (const Value* image = connected_input(in.inputs, "image")) {
    const std::vector<Value>* items = core::list_items(*image);
    // A list counts by its entries, any other connected value as one image.
    images = items != nullptr ? static_cast<std::int64_t>(items->size()) : 1;
  }
  const std::optional<std::string> tier =
      native_text_agent_plan_tier(in.operation_id, in.params, in.provider_inputs, images);
  if (!tier)
    refuse("Canonical execution plan Text Agent settings do not match the resolved graph parameters",
           CREATIVE_SETTINGS);
  expected["pricing_tier"] = *tier;
}

// c. BytePlus Seedream.
void byteplus_seedream(const CheckInputs& in, const Json& binding, Json& expected) {
  const providers::BytePlusProfiles& byteplus = *in.services.models->byteplus;
  // The settings are rebuilt from the node's model and parameters; no result, an unexpected key or
  // a difference from the plan all give the same refusal.
  const std::optional<Json> settings = byteplus.execution_settings(in.model, in.params, true);
  if (!settings || !keys_exactly(in.provider_inputs, with_fields({"prompt", "creative_settings"}, in.fields)) ||
      !native_3d_settings_equal(creative_settings_of(in.provider_inputs), *settings)) {
    refuse("Canonical execution plan BytePlus settings do not match the resolved graph parameters", CREATIVE_SETTINGS);
  }
  // Model and mode come from the operation's own binding, not from the node's parameters, and the
  // number of declared assets goes in as the image count.
  const std::optional<std::string> tier =
      byteplus.execution_pricing_tier(text_of(binding, "model"), text_of(binding, "mode"), in.params,
                                      Value(static_cast<std::int64_t>(in.fields.size())));
  if (!tier)
    refuse("Canonical execution plan BytePlus settings do not match the resolved graph parameters", CREATIVE_SETTINGS);
  expected["pricing_tier"] = *tier;
}

// d. Video settings.
void video_settings(const CheckInputs& in, Json& expected) {
  const providers::BytePlusProfiles& byteplus = *in.services.models->byteplus;
  Json settings;
  try {
    // The source size goes in as an empty optional when no usable image is connected. Only value
    // and type errors are turned into the refusal; others, such as a read error, leave unchanged.
    settings =
        native_video_settings_for_operation(byteplus, in.operation_id, in.model, in.params, source_size(in.inputs));
  } catch (const ValueError&) {
    refuse("Canonical execution plan video settings are invalid", CREATIVE_SETTINGS);
  } catch (const TypeError&) {
    refuse("Canonical execution plan video settings are invalid", CREATIVE_SETTINGS);
  }
  constexpr std::string_view mismatch =
      "Canonical execution plan video settings do not match the resolved graph parameters";
  if (!keys_exactly(in.provider_inputs, with_fields({"prompt", "creative_settings"}, in.fields)) ||
      !native_3d_settings_equal(creative_settings_of(in.provider_inputs), settings)) {
    refuse(mismatch, CREATIVE_SETTINGS);
  }
  // The tier is taken from the settings just recomputed, not from the plan's copy.
  const std::optional<std::string> tier =
      native_video_settings_tier_for_operation(byteplus, in.operation_id, in.model, settings);
  if (!tier) refuse(mismatch, CREATIVE_SETTINGS);
  expected["pricing_tier"] = *tier;
}

// e. Image settings.
void image_settings(const CheckInputs& in, Json& expected) {
  const Json settings =
      native_image_settings(*in.services.models->gpt_image25, in.model, in.params, source_size(in.inputs));
  if (!keys_exactly(in.provider_inputs, with_fields({"prompt", "creative_settings"}, in.fields)) ||
      !native_3d_settings_equal(creative_settings_of(in.provider_inputs), settings)) {
    refuse("Canonical execution plan image settings do not match the resolved graph parameters", CREATIVE_SETTINGS);
  }
  // This operation is priced by the exact sizes of its images: the source first, then the
  // references in list order. It returns here, so the count-based tier below is not used for it.
  if (in.operation_id == "fal_gpt_image_2_edit_v3") {
    std::vector<PixelSize> sizes;
    if (const auto image = image_input(in.inputs)) sizes.push_back({image->width, image->height});
    for (const auto& reference : images_on(in.inputs, "reference"))
      sizes.push_back({reference.width, reference.height});
    expected["pricing_tier"] = native_gpt_image2_exact_edit_tier(in.model, settings, sizes);
    return;
  }
  std::int64_t count = 0;
  if (in.services.bindings->managed_input_allows_references(in.identity)) {
    // With two references and an edited image that counts, the result is 3. An operation that
    // allows no references is priced with 0.
    count = count_on(in.inputs, "reference") + (in.role.counts_edited_image ? 1 : 0);
  }
  expected["pricing_tier"] = native_image_settings_tier(in.model, settings, count);
}

// f. Megapixel-priced sources.
void priced_megapixels(const CheckInputs& in, Json& expected) {
  // Unlike the settings helpers, this one cannot price without a readable image of known size, so
  // it refuses when there is none.
  const auto image = image_input(in.inputs);
  if (!image || image->width < 1 || image->height < 1) {
    refuse("Canonical execution plan source image is invalid", INPUT_SHAPE);
  }
  const std::int64_t mp = megapixels(image->width, image->height);
  // The range applies to the source alone, before any doubling, so the combined shape can reach
  // 128.
  if (mp < 1 || mp > 64) refuse("Canonical execution plan source megapixels are invalid", INPUT_SHAPE);
  const bool combined = in.shape == "prompt_source_and_combined_priced_megapixels";
  // A 1920 x 1080 source is 3 megapixels and gives "3", or "6" for the combined shape.
  expected["pricing_tier"] = std::to_string(combined ? mp * 2 : mp);
}

// g. Image Expand on FLUX.2 Pro: the source plus the expanded canvas.
void expanded_megapixels(const CheckInputs& in, Json& expected) {
  // The price is the source's megapixels plus those of the smallest canvas that has the wanted
  // ratio and still contains the source.
  const auto fail = [] { refuse("Canonical execution plan expanded source is invalid", INPUT_SHAPE); };
  const auto image = image_input(in.inputs);
  if (!image) fail();
  const Value* aspect = in.params.find("aspect_ratio");
  // A missing ratio means 16:9. A value that is no text becomes "", which has no colon and
  // refuses.
  const std::string ratio = aspect == nullptr ? std::string("16:9") : aspect->is_text() ? aspect->as_text() : "";
  const std::size_t colon = ratio.find(':');
  if (colon == std::string::npos) fail();
  const auto whole = [&](std::string_view text) -> std::int64_t {
    const std::optional<std::int64_t> number = whole_number(Value(std::string(text)));
    if (!number) fail();
    return *number;
  };
  // The text is split at the first colon, so "16:9:1" leaves "9:1" as the height, which is no
  // whole number and refuses.
  const std::int64_t ratio_width = whole(std::string_view(ratio).substr(0, colon));
  const std::int64_t ratio_height = whole(std::string_view(ratio).substr(colon + 1));
  const std::int64_t width = image->width;
  const std::int64_t height = image->height;
  // A side past a million pixels is no image the providers take; it would
  // only overflow the canvas arithmetic below.
  constexpr std::int64_t LARGEST = 1'000'000;
  // Keeping the sides above zero also protects the divisions below, which divide by the ratio's
  // parts.
  if (width < 1 || height < 1 || ratio_width < 1 || ratio_height < 1 || width > LARGEST || height > LARGEST ||
      ratio_width > LARGEST || ratio_height > LARGEST) {
    fail();
  }
  // Rounds up, which holds only for positive operands; the test above guarantees them.
  const auto ceil_div = [](__int128 a, __int128 b) { return static_cast<std::int64_t>((a + b - 1) / b); };
  // A 1000 x 1000 source at 16:9 gives a width of 1778, from 16,000 / 9 rounded up, while the
  // height stays 1000 because 563 is smaller. The source is 1 megapixel and the canvas 2, so the
  // tier is "3".
  const std::int64_t canvas_width =
      std::max(width, ceil_div(static_cast<__int128>(height) * ratio_width, ratio_height));
  const std::int64_t canvas_height =
      std::max(height, ceil_div(static_cast<__int128>(width) * ratio_height, ratio_width));
  const std::int64_t combined = megapixels(width, height) + megapixels(canvas_width, canvas_height);
  if (combined < 2 || combined > 128) refuse("Canonical execution plan expanded megapixels are invalid", INPUT_SHAPE);
  expected["pricing_tier"] = std::to_string(combined);
}

// h. SAM 3 masks.
void sam3_masks(const CheckInputs& in, Json& expected) {
  // One mask is billed unless `return_multiple_masks` is the boolean true; a text or a number
  // there leaves the count at 1.
  std::optional<std::int64_t> count = 1;
  const Value* multiple = in.params.find("return_multiple_masks");
  if (multiple != nullptr && multiple->is_bool() && multiple->as_bool()) {
    const Value* most = in.params.find("max_masks");
    // Without `max_masks` the count is 3. A given value is read leniently, so 5, 5.9 and "5" all
    // give 5.
    count = most == nullptr ? std::optional<std::int64_t>(3) : whole_number(*most);
  }
  // An unreadable count and one outside 1 to 32 refuse alike.
  if (!count || *count < 1 || *count > 32) refuse("Canonical execution plan mask count is invalid", CREATIVE_SETTINGS);
  expected["output_count"] = std::to_string(*count);
}

// i. OpenAI image settings.
void openai_image(const CheckInputs& in, Json& expected) {
  // Whether the operation edits decides how images are counted. Ids ending in "_v1" show it in
  // their name; for the others the profile's `editing` member tells, and anything but the boolean
  // true there means no.
  bool editing = false;
  if (in.operation_id.ends_with("_v1")) {
    editing = in.operation_id.ends_with("_edit_v1");
  } else {
    std::optional<Json> profile;
    try {
      profile = in.services.openai_images->native_openai_image_profile(in.operation_id, in.schema_version, in.model);
    } catch (const Error&) {
      refuse("Canonical execution plan OpenAI image profile is unavailable", QUOTE_BINDING);
    }
    // An answer without a profile is told apart from a failed lookup: the first means that id,
    // version and model do not belong together.
    if (!profile) refuse("Canonical execution plan OpenAI image profile does not match its operation", QUOTE_BINDING);
    const Json* edits = core::find_member(*profile, "editing");
    editing = edits != nullptr && edits->is_boolean() && edits->get<bool>();
  }
  // When editing, the source counts as one image, so two references give 3. Otherwise references
  // are not counted at all.
  const std::int64_t count = editing ? 1 + count_on(in.inputs, "reference") : 0;
  constexpr std::string_view mismatch =
      "Canonical execution plan OpenAI image settings do not match the resolved graph parameters";
  // Only the keys are compared here. The tier lookup gets the whole provider inputs, and an empty
  // answer from it is treated as a settings mismatch.
  if (!keys_exactly(in.provider_inputs, with_fields({"prompt", "creative_settings"}, in.fields))) {
    refuse(mismatch, CREATIVE_SETTINGS);
  }
  const std::optional<std::string> tier = in.services.openai_images->native_openai_image_plan_tier(
      in.operation_id, in.params, in.provider_inputs, editing, count, source_size(in.inputs), in.schema_version);
  if (!tier) refuse(mismatch, CREATIVE_SETTINGS);
  expected["pricing_tier"] = *tier;
}

// j. 3D settings.
void settings_3d(const CheckInputs& in, Json& expected) {
  const bool references_allowed = in.services.bindings->managed_input_allows_references(in.identity);
  // 3D operations read the plural "references" port. Anything on the singular "reference" port or
  // a mask refuses, whatever the operation allows.
  const std::int64_t references = count_on(in.inputs, "references");
  if ((references > 0 && !references_allowed) || count_on(in.inputs, "reference") > 0 ||
      connected_input(in.inputs, "mask") != nullptr) {
    refuse("Canonical execution plan 3D reference inputs are invalid", REFERENCE_DECLARATION);
  }
  Json settings;
  try {
    // This call also receives the node's inputs, and an OSError counts as invalid settings here,
    // next to the value and type errors handled for video.
    settings = in.services.settings_3d->native_3d_settings(in.model, in.params, in.inputs);
  } catch (const ValueError&) {
    refuse("Canonical execution plan 3D settings are invalid", CREATIVE_SETTINGS);
  } catch (const TypeError&) {
    refuse("Canonical execution plan 3D settings are invalid", CREATIVE_SETTINGS);
  } catch (const OSError&) {
    refuse("Canonical execution plan 3D settings are invalid", CREATIVE_SETTINGS);
  }
  std::set<std::string> keys{"source_image", "creative_settings"};
  // The names are built from the node's own references, not from the plan's declarations: two
  // references add reference_image_0 and reference_image_1.
  for (std::int64_t i = 0; i < references; ++i) keys.insert("reference_image_" + std::to_string(i));
  if (!keys_exactly(in.provider_inputs, keys) ||
      !native_3d_settings_equal(creative_settings_of(in.provider_inputs), settings)) {
    refuse("Canonical execution plan 3D settings do not match the resolved graph parameters", CREATIVE_SETTINGS);
  }
  // Whether the operation allows references picks the billing rule, even if none are connected.
  const Json billable = references_allowed ? native_3d_multi_billable_settings(in.model, settings)
                                           : native_3d_single_billable_settings(in.model, settings, in.operation_id);
  if (billable.is_object()) {
    // Several billed fields can come from one model, so they are merged one by one into what the
    // other steps wrote.
    for (const auto& [key, value] : billable.items()) expected[key] = value;
  }
}

// 8 and 9: the billable settings recomputed from the node, then compared.
void billable_settings(const CheckInputs& in) {
  const OperationBindings& bindings = *in.services.bindings;
  const Json& identity = in.identity;
  // An empty object and not null: a node to which no step applies must have an empty
  // `billable_settings` object in its plan. Steps write in the order below, and one that sets the
  // same key again replaces the earlier value.
  Json expected = Json::object();
  if (in.shape == "source_video_and_upscale_settings" || in.shape == "source_video_and_interpolation_settings") {
    video_utility(in, expected);
  }
  if (in.role.text_agent) text_agent(in, expected);
  // A BytePlus profile of any family keeps the plain reference count further down from applying,
  // though only the "seedream" family is priced by the helper here.
  const std::optional<Json> byteplus =
      in.services.models->byteplus->execution_profile_for_operation(in.operation_id, in.schema_version);
  if (byteplus) {
    const Json* profile = core::find_member(*byteplus, "profile");
    if (profile != nullptr && text_of(*profile, "family") == "seedream") byteplus_seedream(in, *byteplus, expected);
  }
  const bool video = bindings.managed_input_has_video_settings(identity);
  const bool image = bindings.managed_input_has_image_settings(identity);
  const bool openai = bindings.managed_input_has_openai_image_settings(identity);
  const bool three_d = bindings.managed_input_has_3d_settings(identity);
  if (video) video_settings(in, expected);
  if (image) image_settings(in, expected);
  if (in.shape == "prompt_source_and_priced_megapixels" || in.shape == "prompt_source_and_mask_priced_megapixels" ||
      in.shape == "prompt_source_loras_and_priced_megapixels" ||
      in.shape == "prompt_source_and_combined_priced_megapixels") {
    priced_megapixels(in, expected);
  }
  if (in.shape == "source_image_and_expand_settings" && in.model == "flux_2_pro") expanded_megapixels(in, expected);
  if (in.shape == "source_image_and_sam3_settings") sam3_masks(in, expected);
  if (openai) openai_image(in, expected);
  if (three_d) settings_3d(in, expected);
  // k. A reference count.
  if (!in.role.text_agent && !byteplus && !image && !openai && !video && !three_d &&
      bindings.managed_input_allows_references(identity)) {
    // The plain count applies to operations that none of the profiles and settings flags above
    // claimed. No references give "1", two give "3".
    expected["pricing_tier"] = std::to_string(count_on(in.inputs, "reference") + 1);
  }
  // l. The duration, the PBR switch or the GPT Image 2 tier.
  if (in.role.duration_priced && !video) {
    const Value* duration = in.params.find("duration");
    // A missing duration means 4 seconds. A given one is cut toward zero, so 5.9 is billed as "5",
    // and text that is no whole number refuses.
    const std::optional<std::int64_t> seconds =
        duration == nullptr ? std::optional<std::int64_t>(4) : whole_number(*duration);
    if (!seconds) refuse(BILLABLE_MISMATCH, QUOTE_BINDING);
    expected["duration_seconds"] = std::to_string(*seconds);
  } else if (in.role.pbr_quality_tier && in.model == "hunyuan3d-v3.1-pro" &&
             core::find_member(in.provider_inputs, "creative_settings") == nullptr) {
    const Value* pbr = in.params.find("hunyuan_enable_pbr");
    // A missing switch counts as on. This is reached only when the plan carries no creative
    // settings; otherwise no quality tier is expected from this branch.
    expected["quality_tier"] = pbr == nullptr || core::truth_value(*pbr) ? "1" : "0";
  } else if (!image && !openai && in.model == "gpt-image-2" && in.role.gpt_image2 != graph::GptImage2PlanTier::NONE) {
    try {
      // The role tells whether the edit or the generation tier applies. Failures are reported as a
      // billing mismatch, as an unreadable duration is.
      expected["pricing_tier"] = native_gpt_image2_pricing_tier(in.params, source_size(in.inputs),
                                                                in.role.gpt_image2 == graph::GptImage2PlanTier::EDIT);
    } catch (const Error&) {
      refuse(BILLABLE_MISMATCH, QUOTE_BINDING);
    }
  }

  const Json* actual = core::find_member(in.plan, "billable_settings");
  // Equal sizes plus each expected key being found make the two key sets the same, so an extra
  // field in the plan refuses too.
  bool equal = actual != nullptr && actual->is_object() && actual->size() == expected.size();
  for (auto it = expected.begin(); equal && it != expected.end(); ++it) {
    const Json* value = core::find_member(*actual, it.key());
    // The values must be text: a plan with the number 3 does not match the expected "3".
    equal = value != nullptr && value->is_string() && *value == it.value();
  }
  if (!equal) refuse(BILLABLE_MISMATCH, QUOTE_BINDING);
}

// The prompt a plan must carry for the node (see the header).
std::string resolved_prompt(storage::PackagedContracts& contracts, const Json& plan, const Mapping& inputs,
                            const Mapping& params, const graph::NodeDefinition* definition) {
  // Starts from the node's own prompt text and adds the tile rules only where the node's
  // definition calls for them.
  std::string prompt = input_or_param_text(inputs, params, "prompt");
  // An unknown node type gets its plain prompt here; `check_node` refuses it afterwards at the
  // operation binding.
  if (definition == nullptr) return prompt;
  const graph::PlanPromptRule rule = definition->fields().reviewed_plan.prompt;
  const Json* operation = core::find_member(plan, "operation");
  const std::string id = operation != nullptr ? text_of(*operation, "id") : std::string();
  const Json* version = operation != nullptr ? core::find_member(*operation, "schema_version") : nullptr;
  const bool byteplus_edit = id.starts_with("byteplus_seedream_") && id.ends_with("_edit_v1");
  // One rule makes the node a tile edit for every operation, the other only when the plan's
  // operation is a BytePlus edit.
  const bool tile_edit = rule == graph::PlanPromptRule::TILE_EDIT ||
                         (rule == graph::PlanPromptRule::TILE_EDIT_AS_BYTEPLUS_EDIT && byteplus_edit);
  if (!tile_edit) return prompt;
  const auto image = image_input(inputs);
  // Without a readable image the tile rules get an empty name.
  const std::string name = image ? image->name : std::string();
  prompt = storage::tile_preserving_prompt(contracts, prompt, name);
  const bool seedream_v3_or_v4 = id.starts_with("fal_seedream_") && version != nullptr &&
                                 version->is_number_integer() && (*version == 3 || *version == 4);
  if (byteplus_edit || seedream_v3_or_v4) {
    // Works on the text the tile rule has just returned, so the two calls cannot be swapped
    // without changing the prompt that plans are compared with.
    prompt = storage::tile_editor_role_prompt(contracts, prompt, name, count_on(inputs, "reference"));
  }
  return prompt;
}

}  // namespace

// The asserted pointers are dereferenced by the checks without a further test. `render_clip` and
// `load_image` are not covered: without a renderer, a clip that needs rendering is refused.
ReviewedPlanChecks::ReviewedPlanChecks(const graph::NodeRegistry& registry, ReviewedPlanServices services)
    : registry_(registry), services_(std::move(services)) {
  TESSARY_ASSERT(services_.bindings && services_.models && services_.models->fal_profiles &&
                     services_.models->byteplus && services_.models->gpt_image25 && services_.settings_3d &&
                     services_.openai_images && services_.contracts,
                 "the reviewed plan check has every document it reads");
}

// Applies the same rules as the prompt check in `check_node`, so a prompt obtained here is the one
// a plan is held against.
std::string ReviewedPlanChecks::resolved_canonical_prompt(const Json& plan, const Mapping& inputs,
                                                          const Mapping& params, std::string_view node_type) const {
  return resolved_prompt(*services_.contracts, plan, inputs, params, registry_.find(node_type));
}

executor::PlanPromptResolver ReviewedPlanChecks::prompt_resolver(std::shared_ptr<const ReviewedPlanChecks> checks) {
  TESSARY_ASSERT(checks != nullptr, "a prompt resolver has its checks");
  // The lambda shares ownership, so the checks live as long as any copy of the resolver.
  return [checks = std::move(checks)](const Json& plan, const Mapping& inputs, const Mapping& params,
                                      std::string_view node_type) {
    return checks->resolved_canonical_prompt(plan, inputs, params, node_type);
  };
}

void ReviewedPlanChecks::validate_canonical_execution_inputs(const Json* plan, std::string_view node_id,
                                                             const Mapping& inputs, const Mapping& params,
                                                             std::string_view node_type) const {
  // A node the plan does not target is not checked at all. The code below dereferences `plan`, so
  // it depends on this test to turn away a null one.
  if (!executor::plan_targets_node(plan, node_id)) return;
  const graph::NodeDefinition* definition = registry_.find(node_type);
  // Worked out before the try because the handler needs it. The registered type id comes first;
  // the plan's own `node_type` serves only for a type the registry does not know.
  std::string operation = definition != nullptr ? definition->type_id() : text_of(*plan, "node_type");
  try {
    check_node(*plan, inputs, params, definition);
  } catch (const ExecutionShapeError& refusal) {
    // Every refusal names the node's type as its operation, whoever raised it.
    throw ExecutionShapeError(refusal.message(), refusal.validation_category(), std::move(operation));
  }
}

// Runs the steps from the general to the particular, and each may assume that those before it
// passed. Returning normally means that the plan matched.
void ReviewedPlanChecks::check_node(const Json& plan, const Mapping& inputs, const Mapping& params,
                                    const graph::NodeDefinition* definition) const {
  // 2. The provider inputs.
  const Json* provider_inputs = core::find_member(plan, "provider_inputs");
  if (provider_inputs == nullptr || !provider_inputs->is_object()) {
    refuse("Canonical execution plan inputs are invalid", INPUT_SHAPE);
  }
  // 3. The prompt.
  if (const Json* prompt = core::find_member(*provider_inputs, "prompt")) {
    // A plan without a prompt passes this step; the helpers whose operations need one require the
    // key themselves. The planned text is trimmed before it is compared.
    if (!prompt->is_string() || core::strip_text(prompt->get_ref<const std::string&>()) !=
                                    resolved_prompt(*services_.contracts, plan, inputs, params, definition)) {
      refuse("Canonical execution plan prompt does not match the resolved graph input", QUOTE_BINDING);
    }
  }
  // 5. The operation binding (parameters are always given here).
  try {
    // Thrown inside the try so that an unknown type ends in the same refusal as a failed binding.
    // From here on `definition` is not null, and the code below dereferences it freely.
    if (definition == nullptr) throw ValueError("no definition");
    services_.bindings->validate_execution_operation_binding(plan, params, *definition);
  } catch (const Error&) {
    refuse("Canonical execution plan operation binding does not match the resolved graph parameters", QUOTE_BINDING);
  }
  // operator[] on a const JSON object requires the key to exist; these reads depend on the binding
  // check above having accepted the operation.
  const Json& operation = plan["operation"];
  const std::string operation_id = text_of(operation, "id");
  const Json& schema_version = operation["schema_version"];
  // 6. A fal batch-one profile decides everything itself.
  const providers::FalProfiles& fal = *services_.models->fal_profiles;
  if (fal.operation(operation_id, schema_version)) {
    try {
      // The profile's own check gets the plan, parameters, inputs and image loader, and stands in
      // for the media and billing steps: the return below skips both.
      providers::validate_execution_plan(fal, plan, params, inputs, services_.load_image);
    } catch (const ValueError&) {
      refuse("Canonical execution plan fal profile differs from the resolved graph input", CREATIVE_SETTINGS);
    } catch (const TypeError&) {
      refuse("Canonical execution plan fal profile differs from the resolved graph input", CREATIVE_SETTINGS);
    } catch (const KeyError&) {
      refuse("Canonical execution plan fal profile differs from the resolved graph input", CREATIVE_SETTINGS);
    }
    return;
  }
  // 7. The media.
  const ReviewedPlanRole& role = definition->fields().reviewed_plan;
  // Must come before the billing step, which takes the declared asset names from the plan and
  // counts the node's images without checking the declarations again.
  validate_canonical_execution_assets(*services_.bindings, plan, inputs,
                                      {.role = role, .source_video = definition->fields().renders_video_for_plan},
                                      services_.render_clip);
  // 8 and 9.
  const Json identity{{"operation_id", operation_id}, {"operation_schema_version", schema_version}};
  // The references bind to locals and arguments of this call, which outlive the check because it
  // finishes within this statement.
  billable_settings(CheckInputs{.plan = plan,
                                .provider_inputs = *provider_inputs,
                                .inputs = inputs,
                                .params = params,
                                .definition = *definition,
                                .role = role,
                                .services = services_,
                                .identity = identity,
                                .operation_id = operation_id,
                                .schema_version = schema_version,
                                .shape = services_.bindings->managed_input_shape(identity),
                                .model = model_of(params),
                                .fields = declared_fields(plan)});
}

}  // namespace tessary::managed
