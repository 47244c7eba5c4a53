/*
 * Checks a BytePlus profile document once against the settings registry, then answers lookups,
 * settings, pricing and request questions from it. execution_settings is the common gate: the
 * pricing tier, the provider cost and both request builders pass the node's parameters through it
 * and work only on the complete set it returns. The document is held as a shared const value and
 * is not changed after construction. Because the constructor runs self_check first, later methods
 * index many members without testing them again; a check dropped there can turn such an index into
 * undefined behaviour, since operator[] on a const JSON object does not tolerate a missing key.
 */
#include "providers/byteplus_profiles.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fraction.hpp"
#include "core/json_members.hpp"
#include "core/json_rules.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "providers/price_arithmetic.hpp"

namespace tessary::providers {
namespace {

using core::Decimal;
using core::Json;

[[noreturn]] void refuse(const char* message) { throw ValueError(message); }

// True for empty text, so a caller that needs at least one character must test for that itself.
bool all_of(std::string_view text, bool (*accept)(char)) { return std::all_of(text.begin(), text.end(), accept); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits without a leading zero ("0" itself excluded).
bool positive_digits(std::string_view text) { return !text.empty() && text.front() != '0' && all_of(text, is_digit); }

// The type test has to come first: get_ref throws when the value is not a string.
bool text_where(const Json& value, bool (*rule)(std::string_view)) {
  return value.is_string() && rule(value.get_ref<const std::string&>());
}

// Rates are whole numbers kept as text: "250" passes, while "0", "2.5" and "-3" do not.
// provider_cost can therefore hand them straight to Decimal::parse.
bool rate_text(std::string_view text) { return positive_digits(text); }

bool provider_model_text(std::string_view text) {
  return !text.empty() && all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; });
}

// "{width}x{height}" with 3 to 5 digits each; the sides when it is one.
std::optional<std::pair<std::int64_t, std::int64_t>> explicit_size(std::string_view text) {
  // The split is at the first 'x'; a second one lands in the height and fails the digit test.
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const std::string_view width = text.substr(0, x);
  const std::string_view height = text.substr(x + 1);
  for (const auto side : {width, height}) {
    // At most five digits keeps each side at or below 99999, so from_chars cannot overflow and the
    // product of the sides, which provider_cost computes, fits easily in 64 bits.
    if (side.size() < 3 || side.size() > 5 || !all_of(side, is_digit)) return std::nullopt;
  }
  std::int64_t w = 0;
  std::int64_t h = 0;
  std::from_chars(width.data(), width.data() + width.size(), w);
  std::from_chars(height.data(), height.data() + height.size(), h);
  return std::pair{w, h};
}

bool size_text(std::string_view text) {
  const bool named = text.size() == 2 && text[0] >= '1' && text[0] <= '4' && text[1] == 'K';
  return named || explicit_size(text).has_value();
}

// "fal_", lower-case letters, digits or underscores, "_v" and a number
// without a leading zero.
bool predecessor_text(std::string_view text) {
  // The last "_v" marks the version, so the middle part may contain "_v" itself. It must start at
  // index 5 or later to leave at least one character after "fal_": "fal_a_v1" passes with middle
  // "a", while "fal_v2" finds "_v" at index 3 and is refused.
  if (!text.starts_with("fal_")) return false;
  const auto version = text.rfind("_v");
  if (version == std::string_view::npos || version < 5) return false;
  const std::string_view middle = text.substr(4, version - 4);
  return all_of(middle, [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_'; }) &&
         positive_digits(text.substr(version + 2));
}

// An optional minus sign and 1 to 18 ASCII digits.
bool integer_text(std::string_view text) {
  // Any 18-digit number fits in a signed 64-bit integer, which is why execution_settings can call
  // std::stoll on accepted text without a range error. A lone "-" is empty after the sign is
  // removed and fails; leading zeros are allowed.
  if (text.starts_with("-")) text.remove_prefix(1);
  return !text.empty() && text.size() <= 18 && all_of(text, is_digit);
}

// Exactly the same JSON value, with the same type: true is not 1, 5 is not
// 5.0, 5 is not "5".
bool same_typed(const Json& a, const Json& b) {
  // The JSON library stores signed and unsigned integers as different types, so a parsed 5 and a 5
  // built from an int may differ in type() alone. Only that pair is let through; booleans, floats
  // and text must match exactly.
  if (a.type() != b.type()) {
    const bool ints = a.is_number_integer() && b.is_number_integer();
    if (!ints) return false;
  }
  return core::json_equal(a, b);
}

// Anything but "seedream" gets the Seedance list, so callers must have checked the family. The
// order counts too, because self_check compares the profile's modes with this list as an array.
const std::vector<std::string>& modes_of(const std::string& family) {
  static const std::vector<std::string> seedream{"text", "edit"};
  static const std::vector<std::string> seedance{"text", "image", "reference"};
  return family == "seedream" ? seedream : seedance;
}

// Runs from the document's header through its price evidence and models to its operations, and
// throws at the first mismatch. The models are compared with the registry in both directions, so
// neither document can gain, lose or change a model setting alone, apart from the audio exception
// below.
void self_check(const Json& resource, const Json& registry) {
  const char* unavailable = "BytePlus execution profile resource is unavailable";
  if (!resource.is_object() || core::member_or_null(resource, "schema_version") != 1 ||
      core::member_or_null(resource, "provider") != "byteplus" ||
      !core::json_equal(core::member_or_null(resource, "settings_registry_version"),
                        core::member_or_null(registry, "version")) ||
      core::member_or_null(resource, "base_url") != BYTEPLUS_API_BASE ||
      core::member_or_null(resource, "server_credential_environment") != "ARK_API_KEY") {
    refuse(unavailable);
  }
  const Json& models = core::member_or_null(resource, "models");
  const Json& operations = core::member_or_null(resource, "operations");
  const Json& retired = core::member_or_null(resource, "retired_models");
  if (!models.is_object() || !operations.is_object() || !retired.is_array()) refuse(unavailable);

  const char* evidence_message = "BytePlus provider rate or geometry evidence is unavailable";
  const Json& evidence = core::member_or_null(resource, "standard_price_evidence");
  const Json& geometry = core::member_or_null(resource, "video_geometry");
  if (core::member_or_null(evidence, "schema_version") != 1 ||
      core::member_or_null(evidence, "evidence_url") != BYTEPLUS_PRICE_EVIDENCE_URL ||
      core::member_or_null(geometry, "frames_per_second") != 24 ||
      core::member_or_null(geometry, "encoded_extra_frames") != 1) {
    refuse(evidence_message);
  }
  const Json& rates = core::member_or_null(evidence, "models");
  // Equal counts, together with each rated id being a known model, make the two key sets
  // identical. provider_cost relies on this when it indexes the rates by model.
  if (!rates.is_object() || rates.size() != models.size()) refuse(evidence_message);
  for (const auto& [id, model_rates] : rates.items()) {
    if (!models.contains(id) || !model_rates.is_object()) refuse(evidence_message);
    for (const auto& [name, rate] : model_rates.items()) {
      if (!text_where(rate, rate_text)) refuse(evidence_message);
    }
  }

  for (const auto& [id, profile] : models.items()) {
    const char* identity = "BytePlus execution profile identity mismatch";
    if (!profile.is_object()) refuse(identity);
    const Json family = core::member_or_null(profile, "family");
    if (family != "seedream" && family != "seedance") refuse(identity);
    const bool image = family == "seedream";
    const Json& entry = core::member_or_null(core::member_or_null(registry, image ? "models" : "video_models"), id);
    // Defaults must equal the registry's, and a model may not be both live and retired. That
    // second rule is why execution_profile finds nothing for a retired id.
    if (!entry.is_object() || core::member_or_null(entry, "family") != family ||
        !core::json_equal(core::member_or_null(entry, "defaults"), core::member_or_null(profile, "defaults")) ||
        std::find(retired.begin(), retired.end(), Json(id)) != retired.end() ||
        !text_where(core::member_or_null(profile, "provider_model"), provider_model_text) ||
        core::member_or_null(profile, "maximum_input_asset_bytes") != 30000000 ||
        core::member_or_null(profile, "maximum_request_body_bytes") != 64000000) {
      refuse(identity);
    }
    const Json& settings = core::member_or_null(profile, "settings");
    const Json& registry_settings = core::member_or_null(entry, "settings");
    if (!settings.is_object() || !registry_settings.is_object()) refuse(identity);
    for (const auto& [name, domain] : settings.items()) {
      // Audio is the one setting not compared with the registry's domain. It must offer exactly
      // false and true, in that order, and the registry's default must be a boolean.
      if (!image && name == "generate_audio") {
        if (domain != Json::array({false, true}) ||
            !core::member_or_null(core::member_or_null(entry, "defaults"), "generate_audio").is_boolean()) {
          refuse("BytePlus audio domain mismatch");
        }
        continue;
      }
      if (!core::json_equal(domain, core::member_or_null(registry_settings, name)))
        refuse("BytePlus creative domain mismatch");
    }
    // The loop above only sees settings the profile has; this one catches registry settings the
    // profile left out.
    for (const auto& [name, domain] : registry_settings.items()) {
      if (!settings.contains(name)) refuse("BytePlus creative domain is incomplete");
    }
    if (!image) {
      const Json& managed = core::member_or_null(profile, "managed_resolutions");
      const Json& resolutions = core::member_or_null(settings, "resolution");
      // The managed resolutions must be a non-empty selection of the creative ones in the same
      // relative order. With 480p, 720p, 1080p on offer, [480p, 1080p] passes: `at` moves to 1,
      // skips 720p and ends at 3. [720p, 480p] fails, because the search for 480p starts after
      // 720p and runs off the end.
      bool ok = managed.is_array() && !managed.empty() && resolutions.is_array();
      std::size_t at = 0;
      std::set<std::string> seen;
      // When the shapes are already wrong the loop runs over an empty array, so `resolutions` is
      // never indexed unless it is an array.
      for (const auto& value : ok ? managed : Json::array()) {
        if (!value.is_string() || !seen.insert(value.get<std::string>()).second) {
          ok = false;
          break;
        }
        while (at < resolutions.size() && resolutions[at] != value) ++at;
        if (at == resolutions.size()) {
          ok = false;
          break;
        }
        // Stepping past the match makes the next value come from later in the list. A repeat is
        // already refused by this unless the creative list itself holds duplicates, which is the
        // case `seen` covers.
        ++at;
      }
      if (!ok) refuse("BytePlus managed resolution domain mismatch");
      const Json policy = core::member_or_null(profile, "image_ratio_policy");
      if (policy != "adaptive_only" && policy != "selected_or_adaptive") refuse("BytePlus image ratio policy mismatch");
    } else {
      const Json& sizes = core::member_or_null(profile, "provider_image_sizes");
      const Json& domain = core::member_or_null(settings, "seedream_image_size");
      // Each size choice needs a provider size under its own name, and the counts must agree.
      // image_request and provider_cost look the chosen name up on the strength of this.
      bool ok = sizes.is_object() && domain.is_array() && sizes.size() == domain.size();
      for (const auto& value : ok ? domain : Json::array()) {
        ok = ok && value.is_string() && sizes.contains(value.get<std::string>()) &&
             text_where(sizes[value.get<std::string>()], size_text);
      }
      if (!ok) refuse("BytePlus image size mapping mismatch");
    }
    const std::vector<std::string>& modes = modes_of(family.get<std::string>());
    if (core::member_or_null(profile, "modes") != Json(modes)) refuse("BytePlus execution mode mismatch");
    for (const auto& mode : modes) {
      // Exactly one operation may serve a model and mode. execution_operation returns the first
      // match it meets, so a second binding would make its answer depend on the document's order.
      int bound = 0;
      for (const auto& [operation_id, binding] : operations.items()) {
        if (core::member_or_null(binding, "model") != id || core::member_or_null(binding, "mode") != mode) continue;
        const Json version = core::member_or_null(binding, "operation_schema_version");
        // The integer test is not redundant: the JSON library compares numbers by value, so 1.0
        // would equal 1.
        if (!version.is_number_integer() || version != 1) refuse("BytePlus execution binding mismatch");
        ++bound;
      }
      if (bound != 1) refuse("BytePlus execution binding mismatch");
    }
  }
  // The loop above starts from the models and passes over an operation whose model or mode is
  // unknown. Going through the operations themselves catches those, and lets
  // execution_profile_for_operation index the models by a binding's model.
  for (const auto& [operation_id, binding] : operations.items()) {
    const Json& profile = core::member_or_null(models, core::member_or_null(binding, "model").is_string()
                                                           ? binding["model"].get<std::string>()
                                                           : std::string());
    const Json version = core::member_or_null(binding, "operation_schema_version");
    const Json& modes = core::member_or_null(profile, "modes");
    if (!operation_id.starts_with("byteplus_") || !profile.is_object() || !modes.is_array() ||
        std::find(modes.begin(), modes.end(), core::member_or_null(binding, "mode")) == modes.end() ||
        !version.is_number_integer() || version != 1 ||
        !text_where(core::member_or_null(binding, "retail_predecessor_operation_id"), predecessor_text)) {
      refuse("BytePlus execution operation mismatch");
    }
  }
}

bool has_mode(const Json& profile, std::string_view mode) {
  const Json& modes = core::member_or_null(profile, "modes");
  return modes.is_array() && std::find(modes.begin(), modes.end(), Json(mode)) != modes.end();
}

bool all_texts(const std::vector<std::string>& urls) {
  return std::none_of(urls.begin(), urls.end(), [](const std::string& url) { return url.empty(); });
}

// Refuses a body whose written form is larger than the provider takes.
void check_body_size(const Json& body) { (void)byteplus_request_bytes(body); }

}  // namespace

// Measures the compact JSON text in bytes, so prompt and image URLs count in full; a body of
// exactly the limit is accepted. The request builders call this through check_body_size and
// discard the text, keeping only the refusal.
std::string byteplus_request_bytes(const Json& body) {
  std::string bytes;
  try {
    bytes = core::to_compact_json(body);
  } catch (const Error&) {
    throw ValueError("Invalid BytePlus request.");
  }
  if (bytes.size() > BYTEPLUS_MAX_REQUEST_BYTES) throw ValueError("BytePlus request exceeds the supported input size.");
  return bytes;
}

// The check runs on the stored document, and a throw here means no object exists, so each usable
// instance has passed self_check.
BytePlusProfiles::BytePlusProfiles(Json resource, const Json& registry)
    : resource_(std::make_shared<const Json>(std::move(resource))) {
  self_check(*resource_, registry);
}

// An unknown family gives an empty list, not an error. Retired ids cannot appear, since self_check
// keeps them out of the models.
std::vector<std::string> BytePlusProfiles::execution_models(std::string_view family) const {
  std::vector<std::string> out;
  for (const auto& [id, profile] : (*resource_)["models"].items()) {
    if (profile.value("family", Json()) == family) out.push_back(id);
  }
  return out;
}

// Returns a copy, which callers may change without touching the shared document.
std::optional<Json> BytePlusProfiles::execution_profile(std::string_view model) const {
  const Json& models = (*resource_)["models"];
  const auto found = models.find(std::string(model));
  if (found == models.end()) return std::nullopt;
  return *found;
}

// Lets a caller tell a withdrawn model from an unknown one; execution_profile answers nothing for
// both.
bool BytePlusProfiles::execution_model_retired(std::string_view model) const {
  for (const auto& id : (*resource_)["retired_models"]) {
    if (id == model) return true;
  }
  return false;
}

// Builds the full set by walking the profile's settings, not the parameters, so parameters the
// profile does not name are ignored. One unacceptable value makes the whole result empty, without
// saying which.
std::optional<Json> BytePlusProfiles::execution_settings(std::string_view model, const core::Mapping& params,
                                                         bool managed) const {
  const auto profile = execution_profile(model);
  if (!profile) return std::nullopt;
  const Json& defaults = (*profile)["defaults"];
  Json out = Json::object();
  for (const auto& [name, domain] : (*profile)["settings"].items()) {
    const core::Value* given = params.find(name);
    // A parameter that is absent or null takes the model's default, and the default then passes
    // the same domain test as a supplied value.
    Json value = given != nullptr && !given->is_null() ? core::json_ready(*given) : defaults.value(name, Json());
    if (domain.is_array()) {
      bool listed = false;
      // The comparison is typed, so for a listed domain text "5" does not select the number 5, and
      // true does not select 1.
      for (const auto& choice : domain) listed = listed || same_typed(choice, value);
      if (!listed) return std::nullopt;
    } else {
      // Only ranged settings accept a number written as text: "42" becomes 42, while "4.0" stays
      // text and is refused by the integer test below. Both ends of the range are allowed.
      if (value.is_string() && integer_text(value.get_ref<const std::string&>())) {
        value = std::stoll(value.get<std::string>());
      }
      if (!value.is_number_integer() || value < domain.value("minimum", Json()) ||
          value > domain.value("maximum", Json())) {
        return std::nullopt;
      }
    }
    out[name] = std::move(value);
  }
  // Managed runs of Seedance may use only the narrower resolution list. This also guarantees that
  // execution_pricing_tier finds the resolution's position.
  if (managed && (*profile)["family"] == "seedance") {
    const Json& allowed = (*profile)["managed_resolutions"];
    if (std::find(allowed.begin(), allowed.end(), out.value("resolution", Json())) == allowed.end())
      return std::nullopt;
  }
  return out;
}

Json BytePlusProfiles::execution_resource() const { return *resource_; }

std::optional<Json> BytePlusProfiles::execution_operation(std::string_view model, std::string_view mode) const {
  for (const auto& [operation_id, binding] : (*resource_)["operations"].items()) {
    if (binding.value("model", Json()) != model || binding.value("mode", Json()) != mode) continue;
    Json out = Json::object({{"operation_id", operation_id}});
    for (const auto& [key, value] : binding.items()) out[key] = value;
    return out;
  }
  return std::nullopt;
}

// The version must be an integer equal to the binding's, so a caller holding another schema
// version gets nothing rather than a profile with different rules. The profile is added to a copy
// of the binding.
std::optional<Json> BytePlusProfiles::execution_profile_for_operation(std::string_view operation_id,
                                                                      const Json& schema_version) const {
  const Json& operations = (*resource_)["operations"];
  const auto binding = operations.find(std::string(operation_id));
  if (binding == operations.end() || !schema_version.is_number_integer() ||
      schema_version != binding->value("operation_schema_version", Json())) {
    return std::nullopt;
  }
  Json out = *binding;
  out["profile"] = (*resource_)["models"][binding->value("model", "")];
  return out;
}

// Turns the billable choices into one number, written as text, by treating each choice as a digit.
// Settings are always resolved as managed. Unsupported settings, modes or image counts give no
// tier.
std::optional<std::string> BytePlusProfiles::execution_pricing_tier(std::string_view model, std::string_view mode,
                                                                    const core::Mapping& params,
                                                                    const core::Value& image_count) const {
  const auto profile = execution_profile(model);
  const auto settings = execution_settings(model, params, true);
  if (!profile || !settings || !image_count.is_int()) return std::nullopt;
  const Json& modes = (*profile)["modes"];
  if (std::find(modes.begin(), modes.end(), Json(mode)) == modes.end()) return std::nullopt;
  const std::int64_t images = image_count.as_int();
  const std::int64_t maximum = profile->value("maximum_input_images", std::int64_t{0});
  if ((*profile)["family"] == "seedream") {
    const bool edit = mode == "edit";
    // An edit needs 1 to `maximum` images and text mode exactly none. A profile without a maximum
    // counts as 0, which refuses every edit.
    if (edit ? (images < 1 || images > maximum) : images != 0) return std::nullopt;
    const std::int64_t extra = edit ? images - 1 : 0;
    // The first edit image is not counted as extra. For seedream-v5-pro the size adds a second
    // digit: 3 images at auto_2K give 2 * 2 + 1 = 5, and with 2 outputs the tier is 5 * 6 + 2 - 1
    // = 31. Six slots per input tier keep results distinct only while num_images stays within 1 to
    // 6.
    std::int64_t input_tier = extra;
    if (model == "seedream-v5-pro") {
      input_tier = 2 * extra + ((*settings)["seedream_image_size"] == "auto_2K" ? 1 : 0);
    }
    return std::to_string(input_tier * 6 + settings->value("num_images", std::int64_t{1}) - 1);
  }
  const bool fits = mode == "text"    ? images == 0
                    : mode == "image" ? images == 1 || images == 2
                                      : images >= 1 && images <= maximum;
  if (!fits) return std::nullopt;
  // Each ratio's position is part of the tier number, so reordering or inserting entries renumbers
  // existing tiers.
  static const std::array<std::string_view, 6> aspects{"21:9", "16:9", "4:3", "1:1", "3:4", "9:16"};
  std::string aspect = settings->value("aspect_ratio", "");
  // Auto is counted as 16:9, the ratio video_request also sends for it outside image mode.
  if (aspect == "auto") aspect = "16:9";
  const auto aspect_at = std::find(aspects.begin(), aspects.end(), aspect);
  // Throws instead of returning nothing: the settings were accepted, so this is reached when a
  // profile offers a ratio the table above lacks.
  if (aspect_at == aspects.end()) throw ValueError("BytePlus managed pricing has no tier for aspect ratio " + aspect);
  const Json& resolutions = (*profile)["managed_resolutions"];
  const auto resolution_at = std::find(resolutions.begin(), resolutions.end(), (*settings)["resolution"]);
  const std::int64_t duration = settings->value("duration", std::int64_t{0});
  // The digits, from highest to lowest, are duration counted from 4, managed resolution, audio and
  // ratio. With two managed resolutions, duration 5, the second resolution, audio on and 1:1
  // (position 3), this is ((1 * 2 + 1) * 2 + 1) * 6 + 3 = 45. Changing the number of managed
  // resolutions shifts the tiers of durations above 4.
  const std::int64_t tier =
      ((((duration - 4) * static_cast<std::int64_t>(resolutions.size()) + (resolution_at - resolutions.begin())) * 2 +
        ((*settings)["generate_audio"] == true ? 1 : 0)) *
           6 +
       (aspect_at - aspects.begin()));
  return std::to_string(tier);
}

// Estimates the cost in US dollars with decimal arithmetic. Settings are resolved without the
// managed limit, so every creative resolution can be estimated. An absent model means seedance-2.
// The reference count must be 0 to 9, but it changes the price only for seedream-v5-pro.
Decimal BytePlusProfiles::provider_cost(const core::Mapping& params, const core::Value& additional_references) const {
  const char* invalid = "Invalid BytePlus estimate settings.";
  const core::Value* raw_model = params.find("model");
  if (raw_model != nullptr && !raw_model->is_text()) throw ValueError(invalid);
  const std::string model = raw_model != nullptr ? raw_model->as_text() : "seedance-2";
  const auto profile = execution_profile(model);
  const auto settings = profile ? execution_settings(model, params) : std::nullopt;
  if (!profile || !settings || !additional_references.is_int() || additional_references.as_int() < 0 ||
      additional_references.as_int() > 9) {
    throw ValueError(invalid);
  }
  const Json& rates = (*resource_)["standard_price_evidence"]["models"][model];
  // self_check proves the form of each rate but not which names a model has, so a missing one is
  // refused here at the moment it is needed.
  const auto rate = [&](const char* name) {
    if (!rates.contains(name)) throw ValueError(invalid);
    return Decimal::parse(rates[name].get<std::string>());
  };
  if ((*profile)["family"] == "seedream") {
    Decimal per_image;
    if (model == "seedream-v5-pro") {
      const Json size =
          (*profile)["provider_image_sizes"].value((*settings)["seedream_image_size"].get<std::string>(), Json());
      // The higher rate applies to the name "2K" or to an explicit size above 2610000 pixels:
      // 2048x2048 is 4194304 and counts as high, 1024x1024 is 1048576 and does not.
      bool high = size == "2K";
      if (const auto sides = explicit_size(size.is_string() ? size.get<std::string>() : std::string())) {
        high = sides->first * sides->second > 2610000;
      }
      per_image = rate(high ? "image_2k_nano_usd" : "image_1k_nano_usd") +
                  rate("additional_reference_nano_usd") * Decimal(additional_references.as_int());
    } else {
      per_image = rate("image_nano_usd");
    }
    const Json count = settings->value("num_images", Json(1));
    return per_image * Decimal::from_json(count) * Decimal::parse("1e-9");
  }
  // Seedance: video tokens of the largest frame of the resolution.
  const Json& dimensions =
      (*resource_)["video_geometry"]["dimensions"].value((*settings)["resolution"].get<std::string>(), Json::object());
  // Takes the largest frame over all ratios, so the estimate does not depend on the chosen ratio.
  // Malformed pairs are passed over, and if none is usable the zero is refused below.
  std::int64_t pixels = 0;
  for (const auto& [key, pair] : dimensions.items()) {
    if (pair.is_array() && pair.size() == 2 && pair[0].is_number_integer() && pair[1].is_number_integer()) {
      pixels = std::max(pixels, pair[0].get<std::int64_t>() * pair[1].get<std::int64_t>());
    }
  }
  if (pixels == 0) throw ValueError(invalid);
  const Json duration = settings->value("duration", Json());
  if (!duration.is_number_integer()) throw ValueError(invalid);
  // The 24 and 1 repeat the frame rate and extra frame that self_check requires of the document,
  // so they must change together. Five seconds give 121 frames; with a largest frame of 1280x720
  // that is 921600 * 121 / 1024 = 108900 tokens.
  const Decimal frames = Decimal(24) * Decimal(duration.get<std::int64_t>()) + Decimal(1);
  const Decimal tokens = ceil_quotient(Decimal(pixels) * frames, Decimal(1024));
  const Decimal token_rate =
      rate((*settings)["resolution"] == "1080p" ? "token_1080p_nano_usd_per_thousand" : "token_nano_usd_per_thousand");
  return usd_from_nano(tokens * token_rate * Decimal::parse("0.00110"));
}

// Checks everything before building the body, and reports most refusals with one message. The
// prompt is stripped only to test that it is not blank; the body carries it as given.
Json BytePlusProfiles::video_request(std::string_view model, std::string_view mode, const core::Mapping& params,
                                     std::string_view prompt, const std::vector<std::string>& image_urls,
                                     bool managed) const {
  const auto profile = execution_profile(model);
  const auto settings = profile ? execution_settings(model, params, managed) : std::nullopt;
  // The profile test must stay first, since the later conditions dereference it.
  if (!profile || (*profile)["family"] != "seedance" || !has_mode(*profile, mode) || !settings ||
      core::strip_text(prompt).empty() || !all_texts(image_urls)) {
    throw ValueError("Invalid BytePlus video settings or inputs.");
  }
  const std::size_t count = image_urls.size();
  const auto maximum = static_cast<std::size_t>(profile->value("maximum_input_images", std::int64_t{0}));
  // The same count rules as in execution_pricing_tier, so the two must change together. Image mode
  // takes one or two frames whatever the profile's maximum.
  const bool fits = mode == "text"    ? count == 0
                    : mode == "image" ? count == 1 || count == 2
                                      : count >= 1 && count <= maximum;
  if (!fits) throw ValueError("Invalid BytePlus video image count.");

  const bool image_mode = mode == "image";
  std::string ratio = (*settings)["aspect_ratio"].get<std::string>();
  // In image mode an adaptive_only model overrides even an explicitly chosen ratio. Otherwise only
  // auto is replaced: by adaptive when there are source frames, by 16:9 in text and reference
  // modes.
  if (image_mode && (*profile)["image_ratio_policy"] == "adaptive_only") {
    ratio = "adaptive";
  } else if (ratio == "auto") {
    ratio = image_mode ? "adaptive" : "16:9";
  }
  bool watermark = false;
  // Read straight from the parameters, so there is no default to fall back on: if present it must
  // be a boolean, and a managed run may not ask for true.
  if (const core::Value* asked = params.find("watermark")) {
    if (!asked->is_bool() || (managed && asked->as_bool())) throw ValueError("Invalid BytePlus watermark setting.");
    watermark = asked->as_bool();
  }

  Json content = Json::array({Json{{"type", "text"}, {"text", std::string(prompt)}}});
  for (std::size_t i = 0; i < count; ++i) {
    // In image mode the position decides the role, so the order of image_urls matters: the first
    // is the opening frame and the second the closing one.
    const char* role = mode == "reference" ? "reference_image" : i == 0 ? "first_frame" : "last_frame";
    content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", image_urls[i]}}}, {"role", role}});
  }
  Json body = Json{{"model", (*profile)["provider_model"]},
                   {"content", std::move(content)},
                   {"resolution", (*settings)["resolution"]},
                   {"ratio", ratio},
                   {"duration", (*settings)["duration"]},
                   {"generate_audio", (*settings)["generate_audio"]},
                   {"watermark", watermark}};
  check_body_size(body);
  return body;
}

// Follows video_request's pattern, with one message for all refusals before the size check. Modes
// other than edit must come without images.
Json BytePlusProfiles::image_request(std::string_view model, std::string_view mode, const core::Mapping& params,
                                     std::string_view prompt, const std::vector<std::string>& image_urls,
                                     bool managed) const {
  const auto profile = execution_profile(model);
  const auto settings = profile ? execution_settings(model, params, managed) : std::nullopt;
  const std::size_t count = image_urls.size();
  // Computed before the profile is known to exist, hence the fallback to 0; the combined check
  // below refuses a missing profile.
  const auto maximum =
      profile ? static_cast<std::size_t>(profile->value("maximum_input_images", std::int64_t{0})) : std::size_t{0};
  const bool counted = mode == "edit" ? count >= 1 && count <= maximum : count == 0;
  if (!profile || (*profile)["family"] != "seedream" || !has_mode(*profile, mode) || !settings ||
      core::strip_text(prompt).empty() || !all_texts(image_urls) || !counted) {
    throw ValueError("Invalid BytePlus image settings or inputs.");
  }
  const std::string size_name = (*settings)["seedream_image_size"].get<std::string>();
  Json body = Json{{"model", (*profile)["provider_model"]},
                   {"prompt", std::string(prompt)},
                   {"size", (*profile)["provider_image_sizes"][size_name]},
                   {"response_format", "url"},
                   {"watermark", false}};
  const Json fixed = profile->value("single_image_request_parameters", Json::object());
  // The profile's fixed parameters replace any of the values set above that share a name, while
  // the fields written after this loop replace them in turn. Moving the loop changes which side
  // wins.
  for (const auto& [name, value] : fixed.items()) body[name] = value;
  // One image is sent as a plain string and several as an array.
  if (count == 1) body["image"] = image_urls.front();
  if (count > 1) body["image"] = image_urls;
  if (settings->contains("output_format")) body["output_format"] = (*settings)["output_format"];
  // A negative seed is left out of the body instead of being sent.
  if (settings->contains("seed") && (*settings)["seed"].get<std::int64_t>() >= 0) body["seed"] = (*settings)["seed"];
  if (settings->contains("seedream_enhance_prompt_mode")) {
    body["optimize_prompt_options"] = Json{{"mode", (*settings)["seedream_enhance_prompt_mode"]}};
  }
  check_body_size(body);
  return body;
}

// Picks the listed ratio with the smallest relative distance, so being too wide and too tall by
// the same factor count alike. For 1000x800, 4:3 gives 3200 / 3000, about 1.07, and 1:1 gives
// 1.25, so 4:3 wins. Sides of zero or less are refused, which also keeps both products positive
// for the cross multiplication.
std::string nearest_seedance_aspect_ratio(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) throw ValueError("Seedance Auto requires a verified source image size");
  struct Aspect {
    const char* name;
    int across;
    int down;
  };
  static constexpr std::array<Aspect, 6> ASPECTS{
      {{"21:9", 21, 9}, {"16:9", 16, 9}, {"4:3", 4, 3}, {"1:1", 1, 1}, {"3:4", 3, 4}, {"9:16", 9, 16}}};
  // |ln(q)| orders as max(q, 1/q) does; with q = (width * down) / (height *
  // across) that is larger / smaller of the two products, compared by cross
  // multiplication in integers wide enough for any int64 side.
  const Aspect* best = nullptr;
  core::BigInt best_over = 0;
  core::BigInt best_under = 1;
  for (const Aspect& aspect : ASPECTS) {
    const core::BigInt a = core::BigInt(width) * aspect.down;
    const core::BigInt b = core::BigInt(height) * aspect.across;
    const core::BigInt& over = a > b ? a : b;
    const core::BigInt& under = a > b ? b : a;
    // Compares over / under with the best so far without dividing. The strict comparison keeps the
    // earlier table entry on a tie, and the null test accepts the first entry unconditionally.
    if (best == nullptr || over * best_under < best_over * under) {
      best = &aspect;
      best_over = over;
      best_under = under;
    }
  }
  return best->name;
}

}  // namespace tessary::providers
