/*
 * Turns a 3D node's parameters and inputs into a checked settings object, and reduces such an
 * object to what is billed. The JSON contract's shape is verified when it is loaded, so later
 * steps may treat its models and rules as objects. For a known model, rule_value picks the raw
 * value for a key, checked_value validates it against the same rule, and the model-specific limits
 * run last on the finished object. The billable functions expect settings of that kind and refuse
 * nothing but an unknown trellis-2 resolution.
 */
#include "managed/managed_3d_settings.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "managed/internal/managed_values.hpp"
#include "storage/packaged_contracts.hpp"

namespace tessary::managed {

using core::Json;

// After load succeeds, root maps a model id to an object, and that object maps a settings key to a
// rule object; native_3d_settings relies on both levels.
struct Managed3dSettings::Contract {
  Json root;
};

namespace {

constexpr const char* CONTRACT_UNAVAILABLE = "3D settings contract is unavailable";
constexpr const char* NUMBER_INVALID = "3D number is invalid";
constexpr std::string_view MESHY_IMAGE_OPERATION = "fal_meshy_6_image_to_3d_v3";

// Counts a JSON true and nothing else: a missing key, the text "true" or the number 1 reads as
// false, so an odd value switches an option off rather than failing.
bool flag(const Json& settings, std::string_view key) {
  const Json* value = core::find_member(settings, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string text_of(const Json& settings, std::string_view key) {
  const Json* value = core::find_member(settings, key);
  return value == nullptr ? std::string() : core::text_form(*value);
}

Json tier(std::int64_t value) { return Json{{"pricing_tier", internal::tier_text(value)}}; }

// The value a rule reads: the prompt from the node's input before its
// parameter, any other key from its parameter; missing or null values take
// the default, and a text listed in `mapping` is replaced.
Json rule_value(std::string_view key, const Json& rule, const core::Mapping& params, const core::Mapping& inputs) {
  const Json* fallback = core::find_member(rule, "default");
  Json value = fallback != nullptr ? *fallback : Json();
  const auto non_empty = [](const core::Value* found) {
    return found != nullptr && !found->is_null() && !(found->is_text() && found->as_text().empty());
  };
  // An empty prompt text at the input port falls through to the parameter, and an empty parameter
  // to the default. Other keys get no such treatment: an empty text there is kept and goes on to
  // checked_value.
  if (key == "prompt") {
    const core::Value* input = inputs.find("prompt");
    const core::Value* param = params.find("prompt");
    if (non_empty(input)) {
      value = core::json_ready(*input);
    } else if (non_empty(param)) {
      value = core::json_ready(*param);
    }
  } else {
    const auto param_name = internal::json_text(rule, "param");
    const core::Value* param = params.find(param_name.value_or(std::string(key)));
    if (param != nullptr && !param->is_null()) value = core::json_ready(*param);
  }
  // The default is applied before the mapping, so a default text is translated just like a
  // supplied one. The lookup happens once; a mapped result is not looked up again.
  if (value.is_null() && fallback != nullptr) value = *fallback;
  const Json* mapping = core::find_member(rule, "mapping");
  if (mapping != nullptr && mapping->is_object() && value.is_string()) {
    const auto mapped = mapping->find(value.get_ref<const std::string&>());
    if (mapped != mapping->end()) value = *mapped;
  }
  return value;
}

Json number_value(const Json& value, const Json& rule) {
  std::optional<double> number;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string() && !core::strip_text(value.get_ref<const std::string&>()).empty()) {
    // Unreadable text gets the rule's words, never the conversion's.
    number = core::float_from_text(value.get_ref<const std::string&>());
  }
  // The finite test must come before the range test, since comparisons with NaN are false and it
  // would pass both bounds. Null and blank text arrive here with no number.
  if (!number || !std::isfinite(*number)) throw ValueError(NUMBER_INVALID);
  const auto minimum = internal::json_number(core::find_member(rule, "minimum"));
  const auto maximum = internal::json_number(core::find_member(rule, "maximum"));
  const bool integer = flag(rule, "integer");
  if ((minimum && *number < *minimum) || (maximum && *number > *maximum) ||
      (integer && *number != std::trunc(*number))) {
    throw ValueError(NUMBER_INVALID);
  }
  if (!integer) return *number;
  if (value.is_number_integer()) return value;  // exact, beyond 2^53 too
  // The cast is defined only below 2^63, about 9.22e18, so the cut-off sits slightly under it. A
  // text read as 3.0 comes out as the integer 3.
  if (std::fabs(*number) >= 9.2e18) throw ValueError(NUMBER_INVALID);
  return static_cast<std::int64_t>(*number);
}

Json checked_value(const Json& value, const Json& rule) {
  if (flag(rule, "text")) {
    // A text rule without a readable maximum_bytes refuses its prompt, since there is no limit to
    // hold it to. Blank text within the limit passes and comes back empty.
    const auto limit = internal::json_integer(core::find_member(rule, "maximum_bytes"));
    // Measured before trimming: the bytes sent are the bytes counted.
    if (!value.is_string() || !limit ||
        value.get_ref<const std::string&>().size() > static_cast<std::uint64_t>(*limit)) {
      throw ValueError("3D prompt is invalid");
    }
    return core::strip_text(value.get_ref<const std::string&>());
  }
  if (const Json* fallback = core::find_member(rule, "default"); fallback != nullptr && fallback->is_boolean()) {
    if (!value.is_boolean()) throw ValueError("3D boolean is invalid");
    return value;
  }
  if (const Json* choices = core::find_member(rule, "choices"); choices != nullptr) {
    if (!choices->is_array()) throw ValueError(CONTRACT_UNAVAILABLE);
    // The text forms are compared but the caller's own value is returned, so a number that matches
    // a choice written as text stays a number.
    const std::string text = core::text_form(value);
    for (const Json& choice : *choices) {
      if (core::text_form(choice) == text) return value;
    }
    throw ValueError("3D choice is invalid");
  }
  if (value.is_boolean()) throw ValueError(NUMBER_INVALID);
  return number_value(value, rule);
}

}  // namespace

Managed3dSettings::Managed3dSettings(std::filesystem::path resource_root)
    : file_(std::move(resource_root) / MANAGED_3D_SETTINGS_CONTRACT) {}

Managed3dSettings::~Managed3dSettings() = default;

std::shared_ptr<const Managed3dSettings::Contract> Managed3dSettings::contract() const {
  return loaded_.get([this] { return load(); });
}

std::shared_ptr<const Managed3dSettings::Contract> Managed3dSettings::load() const {
  // No digest guards this contract, so its bytes are read without hashing,
  // and parsed where they were read: they are not kept.
  auto contract = std::make_shared<Contract>();
  // The catch wraps the parse alone: malformed JSON becomes the contract message, while errors
  // from reading the file reach the caller unchanged.
  core::use_file_bytes(file_, core::Links::follow, storage::MAX_CONTRACT_BYTES, [&](std::string_view bytes) {
    try {
      contract->root = core::parse_json(bytes);
    } catch (const ValueError&) {
      throw ValueError(CONTRACT_UNAVAILABLE);
    }
  });
  if (!contract->root.is_object()) throw ValueError(CONTRACT_UNAVAILABLE);
  for (const auto& [model, rules] : contract->root.items()) {
    if (!rules.is_object()) throw ValueError(CONTRACT_UNAVAILABLE);
    for (const auto& [key, rule] : rules.items()) {
      if (!rule.is_object()) throw ValueError(CONTRACT_UNAVAILABLE);
    }
  }
  return contract;
}

core::Json Managed3dSettings::native_3d_settings(std::string_view model, const core::Mapping& params,
                                                 const core::Mapping& inputs) const {
  // held keeps the contract alive while rules, an iterator into its root, is in use.
  const auto held = contract();
  const auto rules = held->root.find(std::string(model));
  if (rules == held->root.end()) throw ValueError("3D settings model is unavailable");
  Json settings = internal::object_with(rules->size());
  for (const auto& [key, rule] : rules->items()) {
    settings[key] = checked_value(rule_value(key, rule, params, inputs), rule);
  }
  // Runs on the finished settings, so a polygon count that came from a default is limited too.
  // Exactly 15000 passes.
  if (model == "meshy-6" && text_of(settings, "model_type") == "smart-topology") {
    const Json* polycount = core::find_member(settings, "target_polycount");
    if (polycount != nullptr && polycount->is_number() && polycount->get<double>() > 15000) {
      throw ValueError("Smart topology accepts at most 15000 polygons");
    }
  }
  if (model == "tripo-h3.1") {
    if (flag(settings, "quad")) throw ValueError("Tripo quad output is not GLB");
    // PBR implies a texture: texture false with pbr true becomes texture true, which
    // native_3d_billable_settings then prices as textured. The key is not added when the contract
    // does not produce it.
    if (settings.contains("texture")) settings["texture"] = flag(settings, "texture") || flag(settings, "pbr");
  }
  return settings;
}

core::Json native_3d_billable_settings(std::string_view model, const core::Json& settings) {
  if (model == "trellis-2") {
    const std::string resolution = text_of(settings, "resolution");
    // The tier is the position in this list: 1024 gives 1 and 1536 gives 2.
    for (std::int64_t i = 0; const char* known : {"512", "1024", "1536"}) {
      if (resolution == known) return tier(i);
      ++i;
    }
    throw ValueError("3D billable settings are invalid");
  }
  if (model == "rodin-v2") return tier(text_of(settings, "addons") == "HighPack" ? 1 : 0);
  if (model == "hunyuan3d-v3.1-pro") {
    const Json* faces = core::find_member(settings, "face_count");
    // Only a face count of exactly 500000 is standard; an absent one is not. With PBR on and 40000
    // faces the tier is 1 + 2 * 1 = 3.
    const bool standard = faces != nullptr && faces->is_number() && faces->get<double>() == 500000;
    return tier((flag(settings, "enable_pbr") ? 1 : 0) + 2 * (standard ? 0 : 1));
  }
  if (model == "hunyuan3d-v3.1-rapid") return tier(flag(settings, "enable_pbr") ? 1 : 0);
  if (model == "tripo-h3.1") {
    // Texture contributes 0 to 2 and geometry 0 or 3, so the six combinations get distinct tiers:
    // both detailed gives 2 + 3 = 5. Texture quality is ignored when texture is off.
    const std::int64_t texture =
        flag(settings, "texture") ? (text_of(settings, "texture_quality") == "detailed" ? 2 : 1) : 0;
    return tier(texture + 3 * (text_of(settings, "geometry_quality") == "detailed" ? 1 : 0));
  }
  return Json{{"output_count", "1"}};
}

core::Json native_3d_multi_billable_settings(std::string_view model, const core::Json& settings) {
  if (model == "meshy-6") return tier(flag(settings, "should_texture") ? 1 : 0);
  return native_3d_billable_settings(model, settings);
}

core::Json native_3d_single_billable_settings(std::string_view model, const core::Json& settings,
                                              std::string_view operation_id) {
  if (model == "meshy-6" && operation_id == MESHY_IMAGE_OPERATION)
    return native_3d_multi_billable_settings(model, settings);
  return native_3d_billable_settings(model, settings);
}

}  // namespace tessary::managed
