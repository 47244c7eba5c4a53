/*
 * Prepares the model-specific pieces of fal image requests: Seedream members, LoRA weights, size
 * names and RGB colours, along with the reference limits of editor models. Limits, routes and LoRA
 * families come from the fal model table, and FalExtendedModels supplies limits for models the
 * table does not settle. Seedream calls first resolve an id or route alias to a model id, on which
 * sizes, defaults and members then depend. Bad adapters, colours and reference counts throw
 * ValueError, while unsupported Seedream sizes, formats and modes fall back to a default.
 */
#include "providers/fal_image_arguments.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "net/http_client.hpp"
#include "net/public_url.hpp"
#include "providers/fal_extended_models.hpp"
#include "providers/fal_model_table.hpp"
#include "providers/param_values.hpp"

namespace tessary::providers {
namespace {

// The table's editor rows; they win over an extended model of the same id.
std::vector<ReferenceCapacity> fixed_capacities() {
  std::vector<ReferenceCapacity> rows;
  for (const FalModel& row : fal_models()) {
    // Unchecked rows are left out rather than given an empty limit, so that an extended model of
    // the same id can still supply its own.
    if (row.references == REFERENCES_NOT_CHECKED) continue;
    // An empty optional stands for "no limit", which validate_fal_image_editor_references lets
    // pass.
    rows.push_back({std::string(row.id), row.references == UNLIMITED_REFERENCES
                                             ? std::nullopt
                                             : std::optional<std::int64_t>(row.references)});
  }
  return rows;
}

// The "auto" sizes each Seedream model offers besides the named ones.
std::vector<std::string_view> seedream_auto_sizes(std::string_view model) {
  // All four lists contain auto_2K, the size seedream_members falls back on when the table of
  // defaults has no entry for the model.
  if (model == "seedream-v5-pro") return {"auto_1K", "auto_2K"};
  if (model == "seedream-v5-lite") return {"auto_2K", "auto_3K", "auto_4K"};
  if (model == "seedream-v4.5") return {"auto_2K", "auto_4K"};
  if (model == "seedream-v4") return {"auto", "auto_2K", "auto_4K"};
  return {};
}

[[noreturn]] void lora_failure(std::size_t number, std::string_view what) {
  throw ValueError(fmt::format("LoRA {} {}", number, what));
}

// The scale of a descriptor: a number (or a text that reads as one).
std::optional<double> scale_number(const core::Value* value) {
  // A missing scale counts as 1.0. A scale that is present but neither a number nor readable text
  // gives no value, which fal_lora_weights refuses.
  if (value == nullptr) return 1.0;
  if (value->is_number()) return value->as_number();
  if (value->is_text()) return core::float_from_text(value->as_text());
  return std::nullopt;
}

// Takes either one descriptor or a list of them. Items are not checked here, so the caller can
// report a bad one by its number; the pointers refer into `value`, which must outlive them.
void collect_descriptors(const core::Value* value, std::vector<const core::Value*>& out) {
  if (value == nullptr) return;
  if (core::is_mapping_value(*value)) {
    out.push_back(value);
  } else if (const auto* items = core::list_items(*value)) {
    for (const auto& item : *items) out.push_back(&item);
  }
}

// Returns 0 to 15, with 0xff for anything else, so a test for more than 15 finds invalid digits.
std::uint8_t hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return 0xff;
}

}  // namespace

// -- Reference capacities

std::vector<ReferenceCapacity> fal_image_editor_reference_capacities(const FalExtendedModels& extended) {
  std::vector<ReferenceCapacity> rows;
  for (const auto& [model, capacity] : extended.reference_capacities()) {
    // The first row of a repeated id wins, in line with the single look-up below, which also stops
    // at the first match.
    const bool seen =
        std::any_of(rows.begin(), rows.end(), [&](const ReferenceCapacity& row) { return row.model == model; });
    if (!seen) rows.push_back({model, capacity});
  }
  for (const auto& fixed : fixed_capacities()) {
    auto it =
        std::find_if(rows.begin(), rows.end(), [&](const ReferenceCapacity& row) { return row.model == fixed.model; });
    if (it != rows.end()) {
      // Only the limit is replaced, so the model keeps its place in the list. An empty limit from
      // the table overrides a number as well.
      it->additional = fixed.additional;
    } else {
      rows.push_back(fixed);
    }
  }
  return rows;
}

std::optional<std::int64_t> fal_image_editor_reference_capacity(const FalExtendedModels& extended,
                                                                std::string_view model) {
  // The table is asked first so that this answer agrees with the merged list above.
  for (const auto& fixed : fixed_capacities()) {
    if (fixed.model == model) return fixed.additional;
  }
  for (const auto& [id, capacity] : extended.reference_capacities()) {
    if (id == model) return capacity;
  }
  // An unknown model looks the same as an unlimited one, so callers cannot tell them apart from
  // this result.
  return std::nullopt;
}

void validate_fal_image_editor_references(const FalExtendedModels& extended, std::string_view model,
                                          std::int64_t count) {
  const std::optional<std::int64_t> capacity = fal_image_editor_reference_capacity(extended, model);
  // `count` leaves out the primary image. With a capacity of 1, one reference passes and a second
  // one throws.
  if (!capacity || count <= *capacity) return;
  throw ValueError(fmt::format(
      "{} accepts at most {} additional {} after the primary image. Disconnect the unavailable References sockets.",
      model, *capacity, *capacity == 1 ? "reference" : "references"));
}

// -- Seedream

std::optional<std::string_view> table_value(const EndpointTable& table, std::string_view key) noexcept {
  for (const auto& [id, value] : table) {
    if (id == key) return value;
  }
  return std::nullopt;
}

bool is_seedream_id(std::string_view model) noexcept {
  return std::find(SEEDREAM_MODEL_IDS.begin(), SEEDREAM_MODEL_IDS.end(), model) != SEEDREAM_MODEL_IDS.end();
}

std::vector<std::string_view> seedream_model_size_choices(std::string_view model) {
  // Expects a resolved id: a route alias gets an empty list, which is why seedream_members
  // resolves its model first.
  if (!is_seedream_id(model)) return {};
  std::vector<std::string_view> out(SEEDREAM_NAMED_IMAGE_SIZES.begin(), SEEDREAM_NAMED_IMAGE_SIZES.end());
  for (std::string_view size : seedream_auto_sizes(model)) out.push_back(size);
  return out;
}

const std::vector<std::pair<std::string, std::string_view>>& seedream_model_aliases() {
  // Built on the first call and shared from then on; C++ guarantees that concurrent first calls
  // initialise it once.
  static const std::vector<std::pair<std::string, std::string_view>> aliases = [] {
    const auto bare = [](std::string_view route) {
      // Strips the app prefix if the table's route has it, so that the loop below can produce both
      // forms without doubling it.
      return route.starts_with(FAL_APP_PREFIX) ? route.substr(FAL_APP_PREFIX.size()) : route;
    };
    std::vector<std::pair<std::string, std::string_view>> out;
    for (std::string_view id : SEEDREAM_MODEL_IDS) {
      // Dereferenced without a test, so each id in SEEDREAM_MODEL_IDS needs a row in the model
      // table.
      const FalModel& row = *fal_model(id);
      // Yields four aliases per id: the image and text routes, each without and with the prefix.
      // If two ids shared a route, the earlier one would win the look-up.
      for (std::string_view prefix : {std::string_view(), FAL_APP_PREFIX}) {
        for (std::string_view route : {row.image_route, row.text_route}) {
          out.emplace_back(fmt::format("{}{}", prefix, bare(route)), id);
        }
      }
    }
    return out;
  }();
  return aliases;
}

std::string seedream_alias_model(std::string_view value) {
  for (const auto& [alias, id] : seedream_model_aliases()) {
    if (alias == value) return std::string(id);
  }
  // A value that is no alias comes back unchanged, so plain ids pass through and unknown ones are
  // left for the caller to judge.
  return std::string(value);
}

std::string seedream_model_id(std::string_view value) {
  if (value.empty()) return "seedream-v5-lite";
  return seedream_alias_model(value);
}

std::string seedream_model_id(const core::Value* value) {
  // Missing, null and empty values all lead to the same default model; other kinds of value are
  // turned into text first.
  if (value == nullptr || value->is_null()) return "seedream-v5-lite";
  return seedream_model_id(core::text_form(*value));
}

std::string seedream_provider_format(std::string_view model, const core::Value* requested, std::string_view fallback) {
  // Only seedream-v5-pro has a choice of format; for the other models the request is ignored.
  if (seedream_model_id(model) != "seedream-v5-pro") return "png";
  const std::string format = core::to_lower(requested == nullptr || requested->is_null() ? std::string(fallback)
                                                                                         : core::text_form(*requested));
  // The fallback passes through the same test as the requested value. "JPEG" is accepted in lower
  // case, while "jpg" becomes "png".
  return format == "png" || format == "jpeg" ? format : "png";
}

namespace {

// What a whole Seedream request adds to its settings.
struct SeedreamRequest {
  // Both members are borrowed and must outlive the call. A null image_urls omits the member,
  // whereas an empty list is still written as an empty array.
  std::string_view prompt;
  const std::vector<std::string>* image_urls;
};

// The Seedream members in fal's order; with `request`, the request's own
// members too (prompt, sync mode, safety checker, image list, image limit).
// Each member is written once, so they are appended without a look-up.
core::Json seedream_members(std::string_view model, const core::Mapping& params, const SeedreamRequest* request) {
  const std::string id = seedream_model_id(model);
  const std::string default_size(table_value(SEEDREAM_DEFAULT_IMAGE_SIZES, id).value_or("auto_2K"));
  std::string size = text_param(params, "seedream_image_size", default_size);
  const std::vector<std::string_view> choices = seedream_model_size_choices(id);
  // A size kept from another model may not be offered by this one; it is replaced by the default
  // instead of being refused.
  if (std::find(choices.begin(), choices.end(), size) == choices.end()) size = default_size;

  core::Json arguments = core::Json::object();
  // Nine is the largest number of members, reached by a seedream-v4 request with images: six
  // shared ones, then max_images, seed and enhance_prompt_mode.
  arguments.get_ref<core::Json::object_t&>().reserve(9);
  const auto append = [&](std::string_view key, core::Json value) {
    core::append_member(arguments, key, std::move(value));
  };
  if (request != nullptr) append("prompt", core::strip_text(request->prompt));
  append("image_size", std::move(size));
  append("num_images", clamp_whole(params, "num_images", 1, 1, 6));
  const bool sync = flag_param(params, "sync_mode", false);
  const bool safety = flag_param(params, "enable_safety_checker", true);
  if (request != nullptr) {
    append("sync_mode", sync);
    append("enable_safety_checker", safety);
    if (request->image_urls != nullptr) append("image_urls", *request->image_urls);
  }
  // The format belongs to the settings as well as to a whole request, while max_images is written
  // for a whole request only.
  if (id == "seedream-v5-pro") {
    append("output_format", seedream_provider_format(id, find_param(params, "output_format")));
  } else if (request != nullptr) {
    append("max_images", 1);
  }
  if (id == "seedream-v4" || id == "seedream-v4.5") {
    const std::int64_t seed = clamp_whole(params, "seed", -1, INT64_MIN, INT64_MAX);
    // Negative seeds, including the -1 used when none is given, are left out; 0 is a real seed and
    // is sent.
    if (seed >= 0) append("seed", seed);
  }
  if (id == "seedream-v4") {
    const std::string mode = text_param(params, "seedream_enhance_prompt_mode", "standard");
    // An unknown mode is replaced rather than passed on, so the member holds one of two values.
    append("enhance_prompt_mode", mode == "fast" || mode == "standard" ? mode : "standard");
  }
  return arguments;
}

}  // namespace

core::Json seedream_arguments(std::string_view model, const core::Mapping& params, std::string_view prompt,
                              const std::vector<std::string>* image_urls) {
  const SeedreamRequest request{prompt, image_urls};
  return seedream_members(model, params, &request);
}

core::Json seedream_settings(std::string_view model, const core::Mapping& params) {
  // Shares the code of seedream_arguments, so the settings show the same size, count, format and
  // seed that a request would carry.
  return seedream_members(model, params, nullptr);
}

// -- LoRA adapters

std::optional<std::string_view> fal_lora_family(std::string_view model) noexcept {
  const FalModel* row = fal_model(model);
  // An unknown model and one without adapters give the same answer, for which fal_lora_weights
  // returns an empty list instead of an error.
  if (row == nullptr || row->lora_family.empty()) return std::nullopt;
  return row->lora_family;
}

core::Json fal_lora_weights(const core::Mapping& params, std::string_view model, const core::Mapping* inputs) {
  const std::optional<std::string_view> required = fal_lora_family(model);
  core::Json weights = core::Json::array();
  if (!required) return weights;

  std::vector<const core::Value*> descriptors;
  // Connected adapters come before those in the parameters, and the numbers in error messages
  // follow this joined order.
  if (inputs != nullptr) collect_descriptors(inputs->find("lora"), descriptors);
  if (const core::Value* inline_loras = params.find("loras")) {
    if (const auto* items = core::list_items(*inline_loras)) {
      for (const auto& item : *items) descriptors.push_back(&item);
    }
  }
  if (descriptors.empty()) throw ValueError("Add at least one compatible LoRA before running this model.");
  // The message spells out the number, so it has to be changed together with FAL_LORA_LIMIT.
  if (descriptors.size() > FAL_LORA_LIMIT) throw ValueError("A LoRA generation supports at most 16 adapters.");

  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    const std::size_t number = i + 1;
    const core::Value& descriptor = *descriptors[i];
    if (!core::is_mapping_value(descriptor)) lora_failure(number, "is invalid.");
    const core::Value* compatibility = core::mapping_entry(descriptor, "compatibility");
    const std::string family = core::to_lower(core::strip_text(
        compatibility == nullptr || compatibility->is_null() ? std::string() : core::text_form(*compatibility)));
    // The descriptor's family is trimmed and put in lower case, but the table's is not, so table
    // entries must be lower case to match. A missing family fails here too and is reported as
    // unknown.
    if (family != *required) {
      lora_failure(number, fmt::format("is for {}, but {} requires {}.",
                                       family.empty() ? "an unknown model family" : family, model, *required));
    }
    const core::Value* url_value = core::mapping_entry(descriptor, "url");
    const std::string url =
        core::strip_text(url_value == nullptr || url_value->is_null() ? std::string() : core::text_form(*url_value));
    // The text returned by the URL check is what goes into the request, not the descriptor's own
    // text.
    const std::optional<std::string> path = net::public_https_url(url);
    if (!path) lora_failure(number, "requires a public HTTPS URL without credentials or fragments.");
    const std::optional<double> scale = scale_number(core::mapping_entry(descriptor, "scale"));
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The ends 0 and 2 are allowed.
    if (!scale || !(*scale >= 0.0 && *scale <= 2.0)) lora_failure(number, "scale must be between 0 and 2.");
    core::Json weight = core::Json::object();
    weight["path"] = *path;
    // Six decimals are kept, so 0.12345678 is sent as 0.123457.
    weight["scale"] = core::round_half_even(*scale, 6);
    weights.push_back(std::move(weight));
  }
  return weights;
}

// -- Sizes, resolutions, colours

std::string fal_resolution(std::string_view model, const core::Value* value) {
  const std::string resolution =
      core::to_upper(value == nullptr || value->is_null() ? std::string("1K") : core::text_form(*value));
  // Only nano-banana-pro is held to these three sizes. For other models the text is passed on in
  // upper case, so "2k" becomes "2K" and unknown values stay.
  if (model == "nano-banana-pro" && resolution != "1K" && resolution != "2K" && resolution != "4K") return "1K";
  return resolution;
}

std::string fal_lora_image_size(std::string_view aspect) {
  if (aspect == "1:1") return "square_hd";
  if (aspect == "4:3") return "landscape_4_3";
  if (aspect == "3:4") return "portrait_4_3";
  if (aspect == "16:9") return "landscape_16_9";
  if (aspect == "9:16") return "portrait_16_9";
  // Any other ratio, "auto" included, gets the square size.
  return "square_hd";
}

std::string fal_legacy_gpt_image_size(std::string_view aspect, bool editing, std::string_view model) {
  // "auto" is passed on in all cases but one: generating, not editing, with gpt-image-1.5 gets a
  // fixed square.
  if (aspect == "auto") return editing || model != "gpt-image-1.5" ? "auto" : "1024x1024";
  if (aspect == "3:2") return "1536x1024";
  if (aspect == "2:3") return "1024x1536";
  return "1024x1024";
}

core::Json recraft_rgb(std::string_view text, std::string_view label) {
  std::string hex = core::strip_text(text);
  // Removes all leading marks, so "##f80" becomes "f80". Text made up of marks alone becomes empty
  // and fails the length test below.
  hex.erase(0, hex.find_first_not_of('#') == std::string::npos ? hex.size() : hex.find_first_not_of('#'));
  // Lengths count characters, so a multi-byte letter is one (invalid) digit.
  if (core::code_point_length(hex) == 3) {
    std::string doubled;
    char32_t code_point = 0;
    // Doubles each character, turning "f80" into "ff8800". Stepping by code point keeps a
    // multi-byte letter whole, so it is later reported as an invalid colour and not as a wrong
    // length.
    for (std::size_t i = 0; i < hex.size();) {
      const std::size_t length = core::next_code_point(hex, i, code_point);
      doubled.append(hex, i, length);
      doubled.append(hex, i, length);
      i += length;
    }
    hex = std::move(doubled);
  }
  if (core::code_point_length(hex) != 6) throw ValueError(fmt::format("{} must be a 3 or 6 digit HEX color.", label));
  // Six characters in more than six bytes include a non-ASCII one. Refusing them here also ensures
  // that the byte positions used below are digit positions.
  if (hex.size() != 6 || std::any_of(hex.begin(), hex.end(), [](char c) { return hex_digit(c) > 15; })) {
    throw ValueError(fmt::format("{} must be a valid HEX color.", label));
  }
  // Joins two digits into 0 to 255. For "ff8800" the channels are 15 * 16 + 15 = 255, 8 * 16 + 8 =
  // 136 and 0.
  const auto channel = [&](std::size_t at) { return hex_digit(hex[at]) * 16 + hex_digit(hex[at + 1]); };
  core::Json rgb = core::Json::object();
  rgb.get_ref<core::Json::object_t&>().reserve(3);
  core::append_member(rgb, "r", channel(0));
  core::append_member(rgb, "g", channel(2));
  core::append_member(rgb, "b", channel(4));
  return rgb;
}

}  // namespace tessary::providers
