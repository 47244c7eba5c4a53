/*
 * Turns a model name and loosely typed request parameters into one canonical settings object, and
 * prices such an object together with an input count as a tier. Both directions look up the same
 * route table by lower-cased model name and share the lists of accepted aspects and formats. The
 * builder checks a parameter, fills in its default and appends the member; the tier function then
 * accepts an object only if a member-by-member check finds what the builder would have written. A
 * change to what the builder writes needs the matching change in canonical_count, or its own
 * output is refused when priced.
 */
#include "managed/starter_image_settings.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "managed/internal/managed_values.hpp"

namespace tessary::managed {
namespace {

constexpr const char* STARTER_INVALID = "Starter customer image settings are invalid";
constexpr std::int64_t STARTER_MAX_INPUTS = 14;

// One row of the table. The order of the resolutions matters: a resolution's position is its index
// in the tier, so inserting one ahead of others shifts their tiers. A single entry means there is
// no choice, and the settings then carry no resolution member.
struct Route {
  std::string_view model;
  std::vector<std::string_view> resolutions;
  bool thinking;
  bool extreme_aspects;
};

const std::vector<Route>& routes() {
  // Built on first use and kept until the program ends, so the pointers route_of hands out stay
  // valid. 1K has index 0 for gemini-3-pro-image but index 1 for gemini-3.1-flash-image, whose
  // list starts with 0.5K.
  static const std::vector<Route> table = {
      {"nano-banana", {"1K"}, false, false},
      {"nano-banana-lite", {"1K"}, true, false},
      {"gemini-2.5-flash-image", {"1K"}, false, false},
      {"gemini-3.1-flash-lite-image", {"1K"}, true, false},
      {"gemini-3.1-flash-image", {"0.5K", "1K", "2K", "4K"}, false, true},
      {"gemini-3-pro-image", {"1K", "2K", "4K"}, false, false},
  };
  return table;
}

const Route* route_of(std::string_view model) {
  // Case is ignored, but the name must match as a whole. Null means no such route, which both
  // public functions turn into a ValueError.
  const std::string lowered = internal::lower(model);
  for (const Route& route : routes()) {
    if (route.model == lowered) return &route;
  }
  return nullptr;
}

constexpr std::string_view ASPECTS[] = {"auto", "21:9", "16:9", "3:2", "4:3", "5:4",
                                        "1:1",  "4:5",  "3:4",  "2:3", "9:16"};
constexpr std::string_view EXTREME_ASPECTS[] = {"4:1", "1:4", "8:1", "1:8"};
constexpr std::string_view FORMATS[] = {"png", "jpeg", "webp"};

template <typename List>
bool contains(const List& list, std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// A whole number by the interface's rule, or nothing (floats never are).
std::optional<std::int64_t> starter_whole(const core::Mapping& params, std::string_view name, std::int64_t fallback) {
  const core::Value* value = params.find(name);
  // The fallback stands in for an absent parameter only. One that is present as null reads as 0,
  // so a null num_images is refused while a null seed becomes seed 0.
  if (value == nullptr) return fallback;
  const StarterNumber number = starter_number(*value);
  if (const auto* whole = std::get_if<std::int64_t>(&number)) return *whole;
  return std::nullopt;
}

// A given text parameter: nothing when absent, the text when it is text,
// and `invalid` otherwise.
std::optional<std::string> given_text(const core::Mapping& params, std::string_view name, const char* invalid) {
  const core::Value* value = params.find(name);
  if (value == nullptr) return std::nullopt;
  // Null counts as present and is not text, so it is refused here and not replaced by the caller's
  // default.
  if (!value->is_text()) throw ValueError(invalid);
  return value->as_text();
}

// A whole JSON number within [low, high], or nothing (floats never are).
std::optional<std::int64_t> json_whole_within(const core::Json& value, std::int64_t low, std::int64_t high) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto whole = value.get<std::uint64_t>();
    // Compared as unsigned before the cast, because a value above the signed 64-bit maximum would
    // otherwise turn negative. The high < 0 test is needed too: a negative bound cast to unsigned
    // would become huge and let large values through.
    if (high < 0 || whole > static_cast<std::uint64_t>(high)) return std::nullopt;
    return static_cast<std::int64_t>(whole) >= low ? std::optional(static_cast<std::int64_t>(whole)) : std::nullopt;
  }
  const auto whole = value.get<std::int64_t>();
  return whole >= low && whole <= high ? std::optional(whole) : std::nullopt;
}

// The image count of settings that are the route's canonical settings —
// exactly what the settings builder makes of them again — or nothing. The
// builder always writes the count, the format, both fixed flags and the
// safety setting; the aspect ratio only when it is not "auto"; the
// resolution only for a route with a choice of them; the thinking level for
// the routes that have one; a system prompt only as trimmed, non-empty text;
// a seed only when it is not negative. Nothing else. Checked member by
// member, so no settings are built a second time to compare with.
std::optional<std::int64_t> canonical_count(const Route& route, const core::Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  using namespace std::string_view_literals;
  // One bit for each member the builder always writes, set when it is seen.
  enum : unsigned { COUNT = 1, FORMAT = 2, SYNC = 4, LIMIT = 8, SAFETY = 16, RESOLUTION = 32, THINKING = 64 };
  const bool resolutions = route.resolutions.size() > 1;
  // For gemini-3-pro-image this is 1 + 2 + 4 + 8 + 16 + 32 = 63; for nano-banana-lite, with one
  // resolution and a thinking level, 31 + 64 = 95. The aspect ratio, system prompt and seed have
  // no bit because the builder may leave them out.
  const unsigned always =
      COUNT | FORMAT | SYNC | LIMIT | SAFETY | (resolutions ? RESOLUTION : 0U) | (route.thinking ? THINKING : 0U);
  unsigned seen = 0;
  std::optional<std::int64_t> count;
  for (auto member = settings.begin(); member != settings.end(); ++member) {
    const std::string_view name = member.key();
    const core::Json& value = member.value();
    const std::string* text = value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
    bool canonical = false;
    if (name == "num_images"sv) {
      count = json_whole_within(value, 1, 4);
      canonical = count.has_value();
      seen |= COUNT;
    } else if (name == "output_format"sv) {
      canonical = text != nullptr && contains(FORMATS, *text);
      seen |= FORMAT;
    } else if (name == "sync_mode"sv) {
      canonical = value.is_boolean() && !value.get<bool>();
      seen |= SYNC;
    } else if (name == "limit_generations"sv) {
      canonical = value.is_boolean() && value.get<bool>();
      seen |= LIMIT;
    } else if (name == "safety_tolerance"sv) {
      canonical = json_whole_within(value, 1, 6).has_value();
      seen |= SAFETY;
    } else if (name == "aspect_ratio"sv) {
      // "auto" is in ASPECTS because a request may ask for it, but the builder leaves it out, so
      // finding it written is not canonical.
      canonical = text != nullptr && *text != "auto"sv &&
                  (contains(ASPECTS, *text) || (route.extreme_aspects && contains(EXTREME_ASPECTS, *text)));
    } else if (name == "resolution"sv) {
      canonical = resolutions && text != nullptr && contains(route.resolutions, *text);
      seen |= RESOLUTION;
    } else if (name == "thinking_level"sv) {
      canonical = route.thinking && text != nullptr && *text == "minimal"sv;
      seen |= THINKING;
    } else if (name == "system_prompt"sv) {
      canonical = text != nullptr && !text->empty() && text->size() <= STARTER_SYSTEM_PROMPT_BYTES &&
                  core::strip_text(*text) == *text;
    } else if (name == "seed"sv) {
      canonical = json_whole_within(value, 0, STARTER_SEED_MAXIMUM).has_value();
    }
    if (!canonical) return std::nullopt;
  }
  // The members that are present have passed by now; this catches a missing one. On nano-banana,
  // settings without sync_mode give 27 where 31 is needed.
  if (seen != always) return std::nullopt;
  return count;
}

}  // namespace

StarterNumber starter_number(const core::Value& value) {
  if (value.is_bool()) return std::int64_t{value.as_bool() ? 1 : 0};
  if (value.is_null()) return std::int64_t{0};
  if (value.is_int()) return value.as_int();
  if (value.is_float()) return value.as_float();
  if (!value.is_text()) return std::monostate{};
  const std::string text = core::strip_text(value.as_text());
  if (text.empty()) return std::int64_t{0};
  // The characters pick the reading, not the value: "3" becomes a whole number, while "3.0" and
  // "3e0" become doubles, which starter_whole then refuses as a count or seed.
  if (text.find_first_of(".eE") != std::string::npos) {
    const auto number = core::float_from_text(text);
    if (!number) return std::monostate{};
    return *number;
  }
  const auto whole = internal::whole_of(core::Value(text));
  if (!whole) return std::monostate{};
  return *whole;
}

core::Json native_starter_customer_image_settings(std::string_view model, const core::Mapping& params) {
  const Route* route = route_of(model);
  if (route == nullptr) throw ValueError(STARTER_INVALID);

  const auto count = starter_whole(params, "num_images", 1);
  if (!count || *count < 1 || *count > 4) throw ValueError("Starter customer image count is invalid");

  // Needs a real boolean, so 0 or the text "false" does not satisfy it. An absent parameter gives
  // false, which is why the two fixed flags below are tested for presence first.
  const auto exactly = [&](std::string_view name, bool expected) {
    const core::Value* value = params.find(name);
    return value != nullptr && value->is_bool() && value->as_bool() == expected;
  };
  if ((params.find("sync_mode") != nullptr && !exactly("sync_mode", false)) ||
      (params.find("limit_generations") != nullptr && !exactly("limit_generations", true)) ||
      exactly("enable_web_search", true)) {
    throw ValueError(STARTER_INVALID);
  }
  if (route->thinking) {
    const core::Value* thinking = params.find("thinking_level");
    if (thinking != nullptr && !(thinking->is_text() && thinking->as_text() == "minimal"))
      throw ValueError(STARTER_INVALID);
  }

  const char* resolution_invalid = "Starter customer image resolution is invalid";
  const bool gemini = route->model.starts_with("gemini-");
  std::optional<std::string> chosen;
  // Gemini routes read image_size first and look at resolution only when it is absent; the other
  // routes never look at image_size. The chosen text is upper-cased, so "2k" is taken as 2K, but
  // empty text does not fall back to 1K and fails the list test.
  if (gemini) chosen = given_text(params, "image_size", resolution_invalid);
  if (!chosen) chosen = given_text(params, "resolution", resolution_invalid);
  const std::string resolution = internal::upper(chosen.value_or("1K"));
  if (!contains(route->resolutions, resolution)) throw ValueError(resolution_invalid);

  const char* aspect_invalid = "Starter customer image aspect ratio is invalid";
  const std::string aspect = given_text(params, "aspect_ratio", aspect_invalid).value_or("auto");
  if (!contains(ASPECTS, aspect) && !(route->extreme_aspects && contains(EXTREME_ASPECTS, aspect))) {
    throw ValueError(aspect_invalid);
  }

  const char* format_invalid = "Starter customer image output format is invalid";
  const std::string format = given_text(params, "output_format", format_invalid).value_or(gemini ? "png" : "jpeg");
  if (!contains(FORMATS, format)) throw ValueError(format_invalid);

  const core::Value* tolerance_value = params.find("safety_tolerance");
  const std::string tolerance = tolerance_value == nullptr ? "4" : core::text_form(*tolerance_value);
  // The text form must be a single character from 1 to 6, so "04" is refused. Subtracting '0'
  // later turns the character '4' into the number 4.
  if (tolerance.size() != 1 || tolerance[0] < '1' || tolerance[0] > '6') {
    throw ValueError("Starter customer image safety setting is invalid");
  }

  core::Json settings = internal::object_with(10);
  core::append_member(settings, "num_images", *count);
  core::append_member(settings, "output_format", format);
  core::append_member(settings, "sync_mode", false);
  core::append_member(settings, "safety_tolerance", static_cast<std::int64_t>(tolerance[0] - '0'));
  core::append_member(settings, "limit_generations", true);
  if (aspect != "auto") core::append_member(settings, "aspect_ratio", aspect);
  if (route->resolutions.size() > 1) core::append_member(settings, "resolution", resolution);
  if (route->thinking) core::append_member(settings, "thinking_level", "minimal");
  if (const core::Value* prompt = internal::given(params, "system_prompt")) {
    std::string trimmed = core::strip_text(core::text_form(*prompt));
    // The limit counts bytes after trimming. A prompt that trims to nothing is left out, as
    // canonical_count expects.
    if (trimmed.size() > STARTER_SYSTEM_PROMPT_BYTES) {
      throw ValueError("Starter customer image system prompt is too large");
    }
    if (!trimmed.empty()) core::append_member(settings, "system_prompt", std::move(trimmed));
  }
  // -1 stands for no seed: an absent seed and -1 both leave the member out, while 0 is a real seed
  // and is written.
  const auto seed = starter_whole(params, "seed", -1);
  if (!seed || *seed < -1 || *seed > STARTER_SEED_MAXIMUM) throw ValueError("Starter customer image seed is invalid");
  if (*seed >= 0) core::append_member(settings, "seed", *seed);
  return settings;
}

std::string native_starter_customer_image_settings_tier(std::string_view model, const core::Json& settings,
                                                        std::int64_t input_count) {
  const Route* route = route_of(model);
  if (route == nullptr || input_count < 0 || input_count > STARTER_MAX_INPUTS) {
    throw ValueError("Starter customer image pricing inputs are invalid");
  }
  const std::optional<std::int64_t> count = canonical_count(*route, settings);
  if (!count) throw ValueError("Starter customer image settings are not canonical");
  const std::string_view resolution = internal::text_view(settings, "resolution").value_or("1K");
  // The search finds an entry: canonical_count has matched a written resolution against this list,
  // and a route without the member has 1K as its only entry, giving index 0.
  const auto found = std::find(route->resolutions.begin(), route->resolutions.end(), resolution);
  const auto resolution_index = static_cast<std::int64_t>(found - route->resolutions.begin());
  // For gemini-3.1-flash-image at 2K (index 2) with 3 inputs and 2 images: 2 x 14 + 3 - 1 = 30,
  // then 30 x 4 + 2 - 1 = 121. Without inputs the index is used alone: 2 x 4 + 2 - 1 = 9.
  const std::int64_t input_tier =
      input_count > 0 ? resolution_index * STARTER_MAX_INPUTS + input_count - 1 : resolution_index;
  return internal::tier_text(input_tier * 4 + *count - 1);
}

}  // namespace tessary::managed
