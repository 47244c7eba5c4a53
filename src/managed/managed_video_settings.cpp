/*
 * Turns the loose parameters of a video request into a small settings object, and turns such an
 * object into the number that stands for its price tier. Both directions read the same model
 * tables, and a resolution's position in its table is a digit of the tier number, so settings and
 * tier must be worked out with the same table. The operation id picks the path: BytePlus
 * operations go to the profiles object, the later Seedance operations to a strict pair of
 * functions, and the rest to the general Seedance or Kling rules. For operations priced by aspect
 * ratio, "auto" has to be replaced by a concrete ratio before a tier can be formed.
 */
#include "managed/managed_video_settings.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "managed/internal/managed_values.hpp"
#include "providers/byteplus_profiles.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using internal::index_of;
using internal::text_or;

constexpr const char* SEEDANCE_INVALID = "Invalid Seedance settings";
// Thrown only by `seedance_v23_tier`, so a refusal of stored settings there reads differently from
// a refusal of request parameters.
constexpr const char* EXPLICIT_INVALID = "Invalid explicit Seedance settings";
constexpr const char* KLING_DURATION = "Invalid Kling duration";
constexpr const char* KLING_INVALID = "Invalid Kling settings";
// Seconds. It is also the zero point of the duration in Seedance tier numbers, so changing it
// would shift those tiers as well as the accepted range.
constexpr std::int64_t SHORTEST_SEEDANCE = 4;

// One row of a model table: the exact model name, the longest duration in seconds (inclusive) and
// the resolutions offered.
struct SeedanceModel {
  std::string_view model;
  std::int64_t longest;
  // The order matters: the index goes into the tier number and the count is a multiplier there.
  // Adding or moving an entry renumbers the model's existing tiers. Each row needs "720p", the
  // default in `seedance_settings`.
  std::vector<std::string_view> resolutions;
};

// The models as every operation outside the later ones sees them. A name may also stand in
// `later_models` with other resolutions: for "seedance-2", "720p" has index 0 here and index 1
// there, so the same choice gives different tiers.
const std::vector<SeedanceModel>& seedance_models() {
  static const std::vector<SeedanceModel> table = {
      {"seedance-1.5-pro", 12, {"480p", "720p", "1080p"}},
      {"seedance-2.5", 30, {"480p", "720p"}},
      {"seedance-2", 15, {"720p", "1080p"}},
      {"seedance-2-fast", 15, {"720p"}},
      {"seedance-2-mini", 15, {"480p", "720p"}},
  };
  return table;
}

// The later operations' models, with 480p.
const std::vector<SeedanceModel>& later_models() {
  // `later_operations` keeps pointers to these rows, so the table must live as long as the program
  // and never be resized.
  static const std::vector<SeedanceModel> table = {
      {"seedance-2", 15, {"480p", "720p", "1080p"}},
      {"seedance-2-fast", 15, {"480p", "720p"}},
  };
  return table;
}

// Matches the whole name, so "seedance-2" does not find "seedance-2-fast". The pointer refers into
// `table`, which must outlive it.
const SeedanceModel* find_model(const std::vector<SeedanceModel>& table, std::string_view model) {
  for (const SeedanceModel& entry : table) {
    if (entry.model == model) return &entry;
  }
  return nullptr;
}

// The later operation ids with their models, made once.
const std::vector<std::pair<std::string, const SeedanceModel*>>& later_operations() {
  static const auto table = [] {
    std::vector<std::pair<std::string, const SeedanceModel*>> ids;
    for (const SeedanceModel& entry : later_models()) {
      std::string stem = "fal_" + std::string(entry.model);
      // Ids use underscores where model names use hyphens: "seedance-2-fast" gives the stem
      // "fal_seedance_2_fast", and from it "fal_seedance_2_fast_text_to_video_v4".
      std::replace(stem.begin(), stem.end(), '-', '_');
      for (const std::string_view mode : {"text", "image", "reference"}) {
        // Reference operations are one version behind: v3 where text and image are v4.
        // `is_earlier_aspect_operation` looks for v2 and v3 in the same way, which keeps the two
        // sets apart.
        ids.emplace_back(stem + "_" + std::string(mode) + "_to_video_v" + (mode == "reference" ? "3" : "4"), &entry);
      }
    }
    return ids;
  }();
  return table;
}

// The model a later operation id belongs to, or null.
const SeedanceModel* later_operation_model(std::string_view operation_id) noexcept {
  for (const auto& [id, model] : later_operations()) {
    if (id == operation_id) return model;
  }
  return nullptr;
}

// Seedance operations whose tier includes the aspect ratio but which use the general model table
// and the looser settings check.
bool is_earlier_aspect_operation(std::string_view id) {
  return id.starts_with("fal_seedance_") && (id.ends_with("_text_to_video_v3") || id.ends_with("_image_to_video_v3") ||
                                             id.ends_with("_reference_to_video_v2"));
}

// The duration, a whole number that is no boolean.
std::optional<std::int64_t> whole_duration(const core::Mapping& params, std::int64_t fallback) {
  const core::Value* value = internal::given(params, "duration");
  // The fallback applies only when no value is given; a given value that is not a whole number
  // yields nothing, which the callers refuse.
  if (value == nullptr) return fallback;
  return internal::strict_whole_of(*value);
}

// Builds the four settings, with defaults of 4 seconds, "720p", audio on and aspect "auto". A
// resolution of the wrong type becomes an empty text, which no table row lists, so the single
// check below refuses it.
Json seedance_settings(const SeedanceModel& model, const core::Mapping& params) {
  const auto duration = whole_duration(params, 4);
  const core::Value* resolution_value = internal::given(params, "resolution");
  const std::string resolution = resolution_value == nullptr   ? "720p"
                                 : resolution_value->is_text() ? resolution_value->as_text()
                                                               : std::string();
  const core::Value* audio = internal::given(params, "generate_audio");
  const core::Value* aspect_value = internal::given(params, "aspect_ratio");
  const std::string aspect = aspect_value == nullptr   ? "auto"
                             : aspect_value->is_text() ? aspect_value->as_text()
                                                       : std::string();
  if (!duration || *duration < SHORTEST_SEEDANCE || *duration > model.longest ||
      !index_of(model.resolutions, resolution) || (audio != nullptr && !audio->is_bool()) ||
      (aspect != "auto" && !index_of(SEEDANCE_ASPECTS, aspect))) {
    throw ValueError(SEEDANCE_INVALID);
  }
  Json settings = internal::object_with(5);
  // Stored as decimal text, 5 as "5"; `canonical_explicit_parts` accepts no other spelling.
  core::append_member(settings, "duration", std::to_string(*duration));
  core::append_member(settings, "resolution", resolution);
  // The check above let only a boolean through, so `as_bool` is reached with nothing else; no
  // value means audio on.
  core::append_member(settings, "generate_audio", audio == nullptr || audio->as_bool());
  core::append_member(settings, "aspect_ratio", aspect);
  return settings;
}

// The parts of Seedance settings every tier reads.
struct SeedanceParts {
  std::int64_t duration = 0;
  std::size_t resolution = 0;
  bool audio = false;
  std::optional<std::size_t> aspect;  // nothing for "auto"
};

// The lenient reader: additional members are ignored, and an aspect that is missing or unlisted
// leaves that field empty instead of failing, so the caller decides whether it needs one. A
// missing duration, resolution or boolean audio flag gives nothing.
std::optional<SeedanceParts> seedance_parts(const SeedanceModel& model, const Json& settings) {
  const auto duration_text = internal::text_view(settings, "duration");
  const auto duration = duration_text ? internal::whole_of(core::Value(std::string(*duration_text))) : std::nullopt;
  const auto resolution = index_of(model.resolutions, internal::text_view(settings, "resolution").value_or(""));
  const Json* audio = core::find_member(settings, "generate_audio");
  const std::string_view aspect = internal::text_view(settings, "aspect_ratio").value_or("");
  if (!duration || !resolution || audio == nullptr || !audio->is_boolean()) return std::nullopt;
  return SeedanceParts{*duration, *resolution, audio->get<bool>(), index_of(SEEDANCE_ASPECTS, aspect)};
}

// ((((duration - 4) x resolutions + resolution) x 2 + audio) x 6 + aspect).
std::int64_t aspect_tier(const SeedanceModel& model, const SeedanceParts& parts) {
  // The aspect must be present, since it is dereferenced below; both callers make sure of it.
  // Example with the later "seedance-2" row (three resolutions): 5 seconds, "720p" (index 1) and
  // audio give ((5 - 4) x 3 + 1) x 2 + 1 = 9, then 9 x 6 = 54 plus the aspect's index.
  const auto resolutions = static_cast<std::int64_t>(model.resolutions.size());
  const std::int64_t base =
      ((parts.duration - SHORTEST_SEEDANCE) * resolutions + static_cast<std::int64_t>(parts.resolution)) * 2 +
      (parts.audio ? 1 : 0);
  return base * static_cast<std::int64_t>(SEEDANCE_ASPECTS.size()) + static_cast<std::int64_t>(*parts.aspect);
}

// The parts of settings that are exactly what `seedance_settings` makes of
// them again, with an aspect other than "auto", or nothing: the four
// members and no others, the duration as the plain decimal text of a whole
// number of seconds the model offers, one of its resolutions, the audio flag
// and one of the aspect ratios. Checked member by member, so no settings are
// built a second time to compare with.
std::optional<SeedanceParts> canonical_explicit_parts(const SeedanceModel& model, const Json& settings) {
  // With exactly four members and all four names found below, there is no room for an unknown one.
  if (!settings.is_object() || settings.size() != 4) return std::nullopt;
  const Json* duration = core::find_member(settings, "duration");
  const Json* resolution = core::find_member(settings, "resolution");
  const Json* audio = core::find_member(settings, "generate_audio");
  const Json* aspect = core::find_member(settings, "aspect_ratio");
  if (duration == nullptr || !duration->is_string() || resolution == nullptr || !resolution->is_string() ||
      audio == nullptr || !audio->is_boolean() || aspect == nullptr || !aspect->is_string()) {
    return std::nullopt;
  }
  // Written by the builder as the number's own text: digits, no sign, no
  // leading zero, no space.
  const std::string& seconds = duration->get_ref<const std::string&>();
  // Refusing a leading zero keeps "05" from being a second spelling of "5". The limit of three
  // digits also means `std::stoll` below cannot overflow.
  if (seconds.empty() || seconds.size() > 3 || seconds.front() == '0' || !core::is_ascii_digits(seconds)) {
    return std::nullopt;
  }
  const std::int64_t whole = std::stoll(seconds);
  const auto resolution_index = index_of(model.resolutions, resolution->get_ref<const std::string&>());
  const auto aspect_index = index_of(SEEDANCE_ASPECTS, aspect->get_ref<const std::string&>());
  if (whole < SHORTEST_SEEDANCE || whole > model.longest || !resolution_index || !aspect_index) return std::nullopt;
  return SeedanceParts{whole, *resolution_index, audio->get<bool>(), aspect_index};
}

}  // namespace

// True only for the exact ids built in `later_operations`; an id of another version takes the
// other paths.
bool is_seedance_v23_operation(std::string_view operation_id) noexcept {
  return later_operation_model(operation_id) != nullptr;
}

// Accepts 3 to 15 seconds, 4 when none is given. The model name is not checked: it only decides
// whether the two additional "kling-v3-pro" members are written.
core::Json native_kling_settings(std::string_view model, const core::Mapping& params) {
  const auto duration = whole_duration(params, 4);
  if (!duration || *duration < 3 || *duration > 15) throw ValueError(KLING_DURATION);
  Json settings = internal::object_with(5);
  core::append_member(settings, "duration", std::to_string(*duration));
  core::append_member(settings, "generate_audio", internal::flag_or(params, "generate_audio", true));
  core::append_member(settings, "shot_type", text_or(params, "shot_type", "customize"));
  if (model == "kling-v3-pro") {
    core::append_member(settings, "negative_prompt", text_or(params, "negative_prompt", ""));
    const core::Value* guidance = internal::given(params, "guidance");
    // Without guidance the scale is 0.5. A number or a numeric text replaces it; another type
    // empties it and is refused below.
    std::optional<double> scale = 0.5;
    if (guidance != nullptr) {
      scale = guidance->is_number() ? std::optional<double>(guidance->as_number())
              : guidance->is_text() ? core::float_from_text(guidance->as_text())
                                    : std::nullopt;
    }
    // JSON has no way to write infinity or NaN, so such a scale is refused before it is stored.
    if (!scale || !std::isfinite(*scale)) throw ValueError(KLING_INVALID);
    core::append_member(settings, "cfg_scale", *scale);
  }
  return settings;
}

// A name missing from the Seedance table is treated as Kling, without an error for an unknown
// model.
core::Json native_video_settings(std::string_view model, const core::Mapping& params) {
  if (const SeedanceModel* seedance = find_model(seedance_models(), model)) return seedance_settings(*seedance, params);
  return native_kling_settings(model, params);
}

// Two tiers per second counted from 3: 5 seconds with audio gives (5 - 3) x 2 + 1 = 5. An audio
// flag that is missing or no boolean counts as off, whereas the Seedance tiers refuse it.
std::string native_kling_settings_tier(const core::Json& settings) {
  const auto duration_text = internal::text_view(settings, "duration");
  const auto duration = duration_text ? internal::whole_of(core::Value(std::string(*duration_text))) : std::nullopt;
  if (!duration || *duration < 3 || *duration > 15) throw ValueError(KLING_DURATION);
  const Json* audio = core::find_member(settings, "generate_audio");
  return internal::tier_text((*duration - 3) * 2 + (audio != nullptr && audio->is_boolean() && audio->get<bool>()));
}

// The Seedance tier here leaves the aspect out. For "seedance-1.5-pro", 5 seconds at "1080p"
// (index 2) with audio gives 1 x 3 x 2 + 2 x 2 + 1 = 11.
std::string native_video_settings_tier(std::string_view model, const core::Json& settings) {
  const SeedanceModel* seedance = find_model(seedance_models(), model);
  if (seedance == nullptr) return native_kling_settings_tier(settings);
  const auto parts = seedance_parts(*seedance, settings);
  if (!parts) throw ValueError(SEEDANCE_INVALID);
  const auto resolutions = static_cast<std::int64_t>(seedance->resolutions.size());
  return internal::tier_text((parts->duration - SHORTEST_SEEDANCE) * resolutions * 2 +
                             static_cast<std::int64_t>(parts->resolution) * 2 + (parts->audio ? 1 : 0));
}

// The id fixes the model, so a "seedance-2-fast" operation with the model "seedance-2" is refused.
// The result may still hold the aspect "auto", which `seedance_v23_tier` does not take;
// `native_video_settings_for_operation` replaces it.
core::Json seedance_v23_settings(std::string_view operation_id, std::string_view model, const core::Mapping& params) {
  const SeedanceModel* bound = later_operation_model(operation_id);
  if (bound == nullptr || bound->model != model) {
    throw ValueError("Seedance operation does not match the selected model");
  }
  return seedance_settings(*bound, params);
}

std::string seedance_v23_tier(std::string_view operation_id, std::string_view model, const core::Json& settings) {
  const SeedanceModel* bound = later_operation_model(operation_id);
  if (bound == nullptr || bound->model != model) throw ValueError(EXPLICIT_INVALID);
  const auto parts = canonical_explicit_parts(*bound, settings);
  if (!parts) throw ValueError(EXPLICIT_INVALID);
  return internal::tier_text(aspect_tier(*bound, *parts));
}

core::Json native_video_settings_for_operation(const providers::BytePlusProfiles& byteplus,
                                               std::string_view operation_id, std::string_view model,
                                               const core::Mapping& params,
                                               std::optional<providers::PixelSize> source) {
  // BytePlus is asked first and wins over the other paths.
  // `native_video_settings_tier_for_operation` asks the same question, so an operation's settings
  // and tier come from the same side.
  const bool is_byteplus = byteplus.execution_profile_for_operation(operation_id, Json(1)).has_value();
  const bool later = !is_byteplus && is_seedance_v23_operation(operation_id);
  Json settings;
  if (is_byteplus) {
    auto formed = byteplus.execution_settings(model, params, true);
    if (!formed) throw ValueError("Invalid BytePlus video settings");
    settings = std::move(*formed);
  } else if (later) {
    settings = seedance_v23_settings(operation_id, model, params);
  } else {
    settings = native_video_settings(model, params);
  }
  // Operations not priced by aspect keep their settings as built, "auto" included.
  if (!is_byteplus && !later && !is_earlier_aspect_operation(operation_id)) return settings;
  auto aspect = settings.find("aspect_ratio");
  // An aspect the request chose itself is kept; only "auto" is worked out below.
  if (aspect == settings.end() || *aspect != "auto") return settings;
  const bool image_operation = operation_id.find("_image_to_video_") != std::string_view::npos;
  const bool reference_with_source =
      operation_id.find("_reference_to_video_") != std::string_view::npos && source.has_value();
  // With a picture to follow, the ratio nearest to its size is taken. Text operations, and
  // reference operations without a source size, get "16:9".
  if (image_operation || reference_with_source) {
    const providers::PixelSize size = source.value_or(providers::PixelSize{});
    *aspect = providers::nearest_seedance_aspect_ratio(size.width, size.height);
  } else {
    *aspect = "16:9";
  }
  return settings;
}

// Gives nothing when no tier can be named, but throws a ValueError when Seedance or Kling settings
// cannot be read; callers have to handle both.
std::optional<std::string> native_video_settings_tier_for_operation(const providers::BytePlusProfiles& byteplus,
                                                                    std::string_view operation_id,
                                                                    std::string_view model,
                                                                    const core::Json& settings) {
  if (const auto binding = byteplus.execution_profile_for_operation(operation_id, Json(1))) {
    // A view into `binding`, which lives until the end of this block.
    const std::string_view mode = internal::text_view(*binding, "mode").value_or("");
    if (!settings.is_object()) return std::nullopt;
    return byteplus.execution_pricing_tier(model, mode, core::value_from_json(settings).as_mapping(),
                                           core::Value(mode == "text" ? 0 : 1));
  }
  if (is_seedance_v23_operation(operation_id)) return seedance_v23_tier(operation_id, model, settings);
  if (is_earlier_aspect_operation(operation_id)) {
    const SeedanceModel* seedance = find_model(seedance_models(), model);
    if (seedance == nullptr) return std::nullopt;
    const auto parts = seedance_parts(*seedance, settings);
    if (!parts) throw ValueError(SEEDANCE_INVALID);
    // Settings still at "auto" have no tier yet. This test also guards the dereference in
    // `aspect_tier`.
    if (!parts->aspect) return std::nullopt;
    return internal::tier_text(aspect_tier(*seedance, *parts));
  }
  return native_video_settings_tier(model, settings);
}

}  // namespace tessary::managed
