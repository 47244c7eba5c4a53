/*
 * Defines the table of settings and the checks, lookups and JSON forms built on it. Values travel
 * one way: a filled `SettingValues` is moved into the `TessaryConfig` constructor, `check_values`
 * tests and tidies it, and only then does it go behind a shared pointer to const. The output forms
 * walk the table and turn members into JSON through `setting_json`, so a setting without a row is
 * missing from them. Provider keys take a separate path: `key_source` decides where a key comes
 * from, and both `effective_key` and `public_form` build on its answer.
 */
#include "settings/settings_document.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"
#include "exports/export_naming.hpp"
#include "settings/structured_values.hpp"

// POSIX global holding the process environment as an array of C strings ended by a null pointer.
// The declaration has to stay at global scope; inside the namespace below it would name a
// different variable.
extern char** environ;

namespace tessary::settings {

namespace {

// Builds the text name and the member pointer from the same token, so the two cannot drift apart.
// The variant alternative follows from the member's type, but the kind is written by hand and must
// agree with it: `check_values` calls `std::get` on the strength of the kind, and that throws
// `std::bad_variant_access` on a mismatch.
#define TESSARY_SETTING(name, kind)                                         \
  SettingField {                                                            \
#name, SettingKind::kind, SettingField::Member { &SettingValues::name } \
  }

// Row order is the order `setting_fields` hands out and the order in which `debug_text` prints.
// The array size is deduced from the rows.
const std::array FIELDS = {
    TESSARY_SETTING(default_output_dir, text),
    TESSARY_SETTING(budget_ceiling, money),
    TESSARY_SETTING(minimum_spend_threshold, money),
    TESSARY_SETTING(kiv_credit_budget_ceiling, whole),
    TESSARY_SETTING(kiv_credit_minimum_spend_threshold, whole),
    TESSARY_SETTING(spending_daily_target_enabled, boolean),
    TESSARY_SETTING(spending_daily_target_usd, money),
    TESSARY_SETTING(spending_monthly_target_enabled, boolean),
    TESSARY_SETTING(spending_monthly_target_usd, money),
    TESSARY_SETTING(spending_project_target_enabled, boolean),
    TESSARY_SETTING(spending_project_target_usd, money),
    TESSARY_SETTING(spending_workflow_target_enabled, boolean),
    TESSARY_SETTING(spending_workflow_target_usd, money),
    TESSARY_SETTING(spending_price_map, object),
    TESSARY_SETTING(spending_credit_price_map, object),
    TESSARY_SETTING(trust_fingerprint, boolean),
    TESSARY_SETTING(upscayl_binary, optional_text),
    TESSARY_SETTING(upscayl_models_dir, optional_text),
    TESSARY_SETTING(preserve_icc, boolean),
    TESSARY_SETTING(notify_on_finish, boolean),
    TESSARY_SETTING(automatic_error_reports, boolean),
    TESSARY_SETTING(notify_sound, boolean),
    TESSARY_SETTING(node_sound_enabled, boolean),
    TESSARY_SETTING(node_sound_volume, real),
    TESSARY_SETTING(node_sound_cues, object),
    TESSARY_SETTING(skip_paid_confirmation, boolean),
    TESSARY_SETTING(node_grouping_enabled, boolean),
    TESSARY_SETTING(workflow_replay_enabled, boolean),
    TESSARY_SETTING(make_loading_ball_rtx, boolean),
    TESSARY_SETTING(loading_ball_preview_selected, boolean),
    TESSARY_SETTING(loading_ball_size, whole),
    TESSARY_SETTING(loading_ball_speed, real),
    TESSARY_SETTING(ui_scale_percent, whole),
    TESSARY_SETTING(provider_item_concurrency, whole),
    TESSARY_SETTING(noodle_brightness_percent, whole),
    TESSARY_SETTING(noodle_thickness, whole),
    TESSARY_SETTING(wire_style, text),
    TESSARY_SETTING(port_name_brightness_percent, whole),
    TESSARY_SETTING(scale_selection_shortcuts, boolean),
    TESSARY_SETTING(unselected_noodle_opacity_percent, whole),
    TESSARY_SETTING(price_third_decimal_mode, text),
    TESSARY_SETTING(preserve_provider_format, boolean),
    TESSARY_SETTING(hover_clipboard_enabled, boolean),
    TESSARY_SETTING(hide_minimap, boolean),
    TESSARY_SETTING(hide_unassigned_provider_nodes_from_search, boolean),
    TESSARY_SETTING(unified_provider_controls_collapsed, boolean),
    TESSARY_SETTING(remember_unified_provider_default, boolean),
    TESSARY_SETTING(always_show_kiv_balance_option, boolean),
    TESSARY_SETTING(image_to_image_default_provider, text),
    TESSARY_SETTING(text_to_image_default_provider, text),
    TESSARY_SETTING(image_to_video_default_provider, text),
    TESSARY_SETTING(text_to_video_default_provider, text),
    TESSARY_SETTING(navigation_preset, text),
    TESSARY_SETTING(navigation_left_drag, boolean),
    TESSARY_SETTING(navigation_primary_drag, text),
    TESSARY_SETTING(navigation_middle_drag, boolean),
    TESSARY_SETTING(navigation_right_drag, text),
    TESSARY_SETTING(navigation_wheel_mode, text),
    TESSARY_SETTING(navigation_space_pan, boolean),
    TESSARY_SETTING(navigation_pinch_zoom, boolean),
    TESSARY_SETTING(navigation_double_click, text),
    TESSARY_SETTING(navigation_selection_mode, text),
    TESSARY_SETTING(inline_node_settings_enabled, boolean),
    TESSARY_SETTING(inline_node_settings_auto_collapse, boolean),
    TESSARY_SETTING(inline_node_settings_auto_collapse_mode, text),
    TESSARY_SETTING(inline_node_settings_scale_percent, whole),
    TESSARY_SETTING(inline_node_settings_max_height, whole),
    TESSARY_SETTING(inline_node_settings_sizing_mode, text),
    TESSARY_SETTING(inline_node_settings_direction, text),
    TESSARY_SETTING(inline_node_settings_workspace_scale_percent, whole),
    TESSARY_SETTING(inline_node_settings_workspace_max_height, whole),
    TESSARY_SETTING(warn_before_imported_copy, boolean),
    TESSARY_SETTING(move_removed_generation_exports, boolean),
    TESSARY_SETTING(imported_export_destination_policy, text),
    TESSARY_SETTING(show_node_run_times, boolean),
    TESSARY_SETTING(thumbnail_max_width, whole),
    TESSARY_SETTING(thumbnail_max_height, whole),
    TESSARY_SETTING(auto_arrange_layer_spacing, whole),
    TESSARY_SETTING(auto_arrange_node_spacing, whole),
    TESSARY_SETTING(auto_arrange_edge_spacing, whole),
    TESSARY_SETTING(keyboard_shortcuts, object),
    TESSARY_SETTING(key_capture_centered, boolean),
    TESSARY_SETTING(key_capture_enabled, boolean),
    TESSARY_SETTING(key_capture_mode, text),
    TESSARY_SETTING(key_capture_vanish_ms, whole),
    TESSARY_SETTING(key_capture_style, text),
    TESSARY_SETTING(key_capture_blur_px, whole),
    TESSARY_SETTING(key_capture_opacity, real),
    TESSARY_SETTING(key_capture_shadow_strength, real),
    TESSARY_SETTING(key_capture_color, text),
    TESSARY_SETTING(key_capture_font, text),
    TESSARY_SETTING(key_capture_scale_percent, whole),
    TESSARY_SETTING(key_capture_position_x, real),
    TESSARY_SETTING(key_capture_position_y, real),
    TESSARY_SETTING(theme_collection, object),
    TESSARY_SETTING(openai_api_key, optional_text),
    TESSARY_SETTING(fal_api_key, optional_text),
    TESSARY_SETTING(byteplus_api_key, optional_text),
    TESSARY_SETTING(gemini_api_key, optional_text),
    TESSARY_SETTING(anthropic_api_key, optional_text),
    TESSARY_SETTING(krea_api_key, optional_text),
    TESSARY_SETTING(recraft_api_key, optional_text),
    TESSARY_SETTING(magnific_api_key, optional_text),
    TESSARY_SETTING(skin_engine_openai, boolean),
    TESSARY_SETTING(skin_engine_fal, boolean),
    TESSARY_SETTING(skin_engine_gemini, boolean),
    TESSARY_SETTING(skin_engine_krea, boolean),
    TESSARY_SETTING(skin_default_engine, text),
    TESSARY_SETTING(onboarding_version_completed, whole),
    TESSARY_SETTING(beta_terms_version_accepted, whole),
    TESSARY_SETTING(beta_terms_accepted_at, text),
};
// Stops the build when a row is added or dropped without a matching change of the count. It counts
// rows, not members, so a new member of `SettingValues` needs both its own row and a new number
// here.
static_assert(FIELDS.size() == 111);

#undef TESSARY_SETTING

// `public_form` holds these back from its main loop and adds them after the provider-key entries.
// Every name here must also have a row in `FIELDS`, because the result of `find_setting_field` is
// dereferenced there without a null test.
constexpr std::array<std::string_view, 4> SKIN_ENGINE_SWITCHES = {"skin_engine_openai", "skin_engine_fal",
                                                                  "skin_engine_gemini", "skin_engine_krea"};

// The variable cannot be derived from the setting name: `fal_api_key` reads FAL_KEY and
// `byteplus_api_key` reads ARK_API_KEY. A name added to `PROVIDER_SECRET_FIELDS` needs a pair here
// as well, or `key_source` would search the environment for an empty variable name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> KEY_ENVIRONMENT = {{
    {"openai_api_key", "OPENAI_API_KEY"},
    {"fal_api_key", "FAL_KEY"},
    {"byteplus_api_key", "ARK_API_KEY"},
    {"gemini_api_key", "GEMINI_API_KEY"},
    {"anthropic_api_key", "ANTHROPIC_API_KEY"},
    {"krea_api_key", "KREA_API_KEY"},
    {"recraft_api_key", "RECRAFT_API_KEY"},
    {"magnific_api_key", "MAGNIFIC_API_KEY"},
}};

// Eight U+2022 BULLET characters.
constexpr std::string_view MASKED_KEY =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Linear search that compares text by content, so it serves the constant arrays and the brace
// lists of `check_choice` alike. The match is exact and case-sensitive.
template <typename Range>
bool contains(const Range& range, std::string_view value) {
  return std::find(range.begin(), range.end(), value) != range.end();
}

// Only tests the text; the caller's value keeps its surrounding white space.
bool is_blank(std::string_view text) { return core::strip_text(text).empty(); }

// Requires the name of an `optional_text` setting: an unknown name would dereference null, and one
// of another kind would throw from `std::get`. `key_source` therefore checks the name before it
// calls this. The reference points into `values` and lives no longer than that record.
const std::optional<std::string>& provider_key_member(const SettingValues& values, std::string_view name) {
  const SettingField* field = find_setting_field(name);
  return values.*std::get<std::optional<std::string> SettingValues::*>(field->member);
}

// --- construction checks -------------------------------------------------

void check_whole_range(std::string_view name, std::int64_t value, std::int64_t low, std::int64_t high) {
  // Both ends are allowed. With the thumbnail bounds 32 and 2048, the values 32 and 2048 pass,
  // while 31 and 2049 raise.
  if (value < low || value > high)
    raise_invalid_setting(fmt::format("{} must be an integer from {} to {}", name, low, high));
}

bool real_within(double value, double low, double high) {
  // NaN and the infinities fail whatever the bounds are. Both ends are allowed, so a
  // `loading_ball_speed` of 0.25 or 4.0 passes.
  return std::isfinite(value) && value >= low && value <= high;
}

void check_choice(std::string_view value, std::initializer_list<std::string_view> allowed, const std::string& message) {
  if (!contains(allowed, value)) raise_invalid_setting(message);
}

// Checks run in a fixed order and the first failure raises, so with several bad values the order
// decides which message the user sees; moving a check changes that. The reference is not const
// because step 54 resets blank optional texts. The constructor passes its own copy, so a failure
// halfway through leaves no half-changed record behind.
void check_values(SettingValues& v) {
  // 1-6: exports, budget and spending.
  if (is_blank(v.default_output_dir)) raise_invalid_setting("Default output directory is required");
  // The sign of the exact decimal is tested directly, so no rounding through `double` takes part.
  // Zero is refused for the ceiling but accepted for the minimum spend threshold.
  if (v.budget_ceiling.sign() <= 0) raise_invalid_setting("Budget ceiling must be greater than zero");
  if (v.minimum_spend_threshold.sign() < 0) raise_invalid_setting("Minimum spend threshold must be zero or greater");
  if (v.kiv_credit_budget_ceiling < 1) raise_invalid_setting("Kiv credit budget ceiling must be at least one credit");
  if (v.kiv_credit_budget_ceiling < 0) raise_invalid_setting("kiv_credit_budget_ceiling must be a nonnegative integer");
  if (v.kiv_credit_minimum_spend_threshold < 0) {
    raise_invalid_setting("kiv_credit_minimum_spend_threshold must be a nonnegative integer");
  }
  // Pairs each amount with its setting name for the message, and holds pointers so that the
  // decimals are not copied.
  const std::pair<std::string_view, const core::Decimal*> targets[] = {
      {"spending_daily_target_usd", &v.spending_daily_target_usd},
      {"spending_monthly_target_usd", &v.spending_monthly_target_usd},
      {"spending_project_target_usd", &v.spending_project_target_usd},
      {"spending_workflow_target_usd", &v.spending_workflow_target_usd},
  };
  // Amounts are checked even when the matching `_enabled` switch is off, so turning a target on
  // later cannot bring a negative amount into force.
  for (const auto& [name, amount] : targets) {
    if (amount->sign() < 0) raise_invalid_setting(fmt::format("{} must be zero or greater", name));
  }

  // 7-25: numbers and choices of the canvas.
  check_whole_range("thumbnail_max_width", v.thumbnail_max_width, 32, 2048);
  check_whole_range("thumbnail_max_height", v.thumbnail_max_height, 32, 2048);
  check_whole_range("loading_ball_size", v.loading_ball_size, 6, 32);
  if (!real_within(v.loading_ball_speed, 0.25, 4.0))
    raise_invalid_setting("loading_ball_speed must be from 0.25 to 4.0");
  if (!real_within(v.node_sound_volume, 0.0, 1.0)) raise_invalid_setting("node_sound_volume must be from 0 to 1");
  check_whole_range("ui_scale_percent", v.ui_scale_percent, 50, 200);
  check_whole_range("provider_item_concurrency", v.provider_item_concurrency, 1, 8);
  check_whole_range("noodle_brightness_percent", v.noodle_brightness_percent, 20, 100);
  check_whole_range("noodle_thickness", v.noodle_thickness, 1, 10);
  check_choice(v.wire_style, {"curve", "elbow"}, "wire_style must be curve or elbow");
  check_whole_range("port_name_brightness_percent", v.port_name_brightness_percent, 20, 100);
  check_whole_range("unselected_noodle_opacity_percent", v.unselected_noodle_opacity_percent, 0, 100);
  check_choice(v.price_third_decimal_mode, {"show", "dim", "hide"},
               "price_third_decimal_mode must be show, dim or hide");
  check_whole_range("inline_node_settings_scale_percent", v.inline_node_settings_scale_percent, 60, 160);
  check_whole_range("inline_node_settings_max_height", v.inline_node_settings_max_height, 240, 1000);
  check_whole_range("inline_node_settings_workspace_scale_percent", v.inline_node_settings_workspace_scale_percent, 60,
                    160);
  check_whole_range("inline_node_settings_workspace_max_height", v.inline_node_settings_workspace_max_height, 240,
                    1000);
  check_choice(v.inline_node_settings_auto_collapse_mode, {"click", "hover"},
               "inline_node_settings_auto_collapse_mode must be click or hover");
  check_choice(v.inline_node_settings_sizing_mode, {"fixed", "workspace"},
               "inline_node_settings_sizing_mode must be fixed or workspace");
  check_choice(v.inline_node_settings_direction, {"top", "left", "right", "bottom"},
               "inline_node_settings_direction must be left, bottom, right, or top");

  // 26: sound cues.
  {
    const Json& cues = v.node_sound_cues.get();
    bool valid = cues.is_object();
    // `valid` is part of the loop condition, so a value that is not an object is never walked and
    // the first bad entry ends the loop. That matters because `key()` may be called only on an
    // object's iterator. Cues may be left out: {"click": false} passes, as does an empty object,
    // while a name outside the default table or a non-boolean value fails.
    for (auto it = cues.begin(); valid && it != cues.end(); ++it) {
      valid = it.value().is_boolean() && std::any_of(DEFAULT_NODE_SOUND_CUES.begin(), DEFAULT_NODE_SOUND_CUES.end(),
                                                     [&](const auto& cue) { return cue.first == it.key(); });
    }
    if (!valid) raise_invalid_setting("node_sound_cues must contain supported boolean cue values");
  }

  // 27.
  check_whole_range("auto_arrange_layer_spacing", v.auto_arrange_layer_spacing, 0, 600);
  check_whole_range("auto_arrange_node_spacing", v.auto_arrange_node_spacing, 0, 600);
  check_whole_range("auto_arrange_edge_spacing", v.auto_arrange_edge_spacing, 0, 600);

  // 28-29 (booleans) hold by the record's types.
  // 30-48: shortcuts, key display, providers and navigation.
  if (!v.keyboard_shortcuts->is_object()) raise_setting_kind("keyboard_shortcuts must be an object");
  check_choice(v.key_capture_mode, {"all_keys", "shortcuts_only"},
               "key_capture_mode must be all_keys or shortcuts_only");
  check_choice(v.navigation_preset, {"custom", "trackpad", "dev_choice", "figma_blender"}, "Unknown navigation preset");
  // Any of the unified ids is accepted here, including "local"; the text-to-image check below is
  // narrower.
  if (!contains(UNIFIED_PROVIDER_IDS, v.image_to_image_default_provider)) {
    raise_invalid_setting("Unknown Image to Image default provider");
  }
  // `back()` is "local", which is refused for text to image. The rule depends on the position in
  // `UNIFIED_PROVIDER_IDS`: an id appended after "local" would become the refused one and "local"
  // would be let through.
  if (v.text_to_image_default_provider == UNIFIED_PROVIDER_IDS.back() ||
      !contains(UNIFIED_PROVIDER_IDS, v.text_to_image_default_provider)) {
    raise_invalid_setting("Unknown Text to Image default provider");
  }
  // The video settings accept two of the unified ids, so they are listed here instead of being
  // looked up in `UNIFIED_PROVIDER_IDS`.
  check_choice(v.image_to_video_default_provider, {"fal", "byteplus"}, "Unknown Image to Video default provider");
  check_choice(v.text_to_video_default_provider, {"fal", "byteplus"}, "Unknown Text to Video default provider");
  check_choice(v.navigation_primary_drag, {"pan", "select", "none"},
               "navigation_primary_drag must be pan, select, or none");
  check_choice(v.navigation_right_drag, {"select", "menu"}, "navigation_right_drag must be select or menu");
  check_choice(v.navigation_wheel_mode, {"smart", "zoom", "pan"}, "navigation_wheel_mode must be smart, zoom, or pan");
  check_choice(v.navigation_double_click, {"search", "off"}, "navigation_double_click must be search or off");
  check_choice(v.navigation_selection_mode, {"partial", "full"}, "navigation_selection_mode must be partial or full");
  check_choice(v.key_capture_style, {"dark", "light"}, "key_capture_style must be dark or light");
  check_choice(v.key_capture_font, {"kiv_sans", "editorial", "mono"},
               "key_capture_font must be kiv_sans, editorial, or mono");
  check_whole_range("key_capture_vanish_ms", v.key_capture_vanish_ms, 400, 8000);
  check_whole_range("key_capture_blur_px", v.key_capture_blur_px, 0, 40);
  check_whole_range("key_capture_scale_percent", v.key_capture_scale_percent, 60, 180);
  const std::pair<std::string_view, double> unit_reals[] = {
      {"key_capture_opacity", v.key_capture_opacity},
      {"key_capture_shadow_strength", v.key_capture_shadow_strength},
      {"key_capture_position_x", v.key_capture_position_x},
      {"key_capture_position_y", v.key_capture_position_y},
  };
  // Positions are fractions like the opacity and shadow values, so all four share the bounds 0 to
  // 1 inclusive.
  for (const auto& [name, value] : unit_reals) {
    if (!real_within(value, 0.0, 1.0)) raise_invalid_setting(fmt::format("{} must be from 0 to 1", name));
  }
  if (!is_hex_color(v.key_capture_color)) raise_invalid_setting("key_capture_color must be a six-digit hex color");

  // 49-50: theme collection.
  const Json& theme = v.theme_collection.get();
  if (!theme.is_object()) raise_setting_kind("theme_collection must be an object");
  if (!holds_only_json_values(theme)) raise_invalid_setting("theme_collection must contain JSON values");
  // Measured last, once the value is known to be an object that passed the content check. A size
  // of exactly 98304 bytes passes and 98305 raises.
  if (spaced_json_size(theme) > THEME_COLLECTION_MAX_BYTES) {
    raise_invalid_setting("theme_collection must stay below 96 KiB");
  }

  // 51: price maps (tested only; the store keeps the rules' normalised maps).
  usd_price_map_rule(v.spending_price_map.get());
  // Nothing is assigned back to `v`, so the record keeps both maps exactly as they were supplied.
  credit_price_map_rule(v.spending_credit_price_map.get());

  // 52.
  if (!contains(exports::IMPORT_EXPORT_POLICIES, v.imported_export_destination_policy)) {
    raise_invalid_setting("Unknown imported workflow export-destination policy");
  }

  // 53: shortcut bindings.
  {
    // One text for the three ways a binding can fail below, so they all read the same to the user.
    const std::string message = "keyboard_shortcuts must contain string bindings or lists of string bindings";
    const Json& shortcuts = v.keyboard_shortcuts.get();
    // Calling `key()` relies on the check at step 30 that `keyboard_shortcuts` is an object.
    for (auto it = shortcuts.begin(); it != shortcuts.end(); ++it) {
      if (it.key().empty()) raise_invalid_setting(message);
      const Json& binding = it.value();
      // A binding is either one string or a list of strings. Inside a list, empty strings are
      // refused, but an empty list passes and so does a single empty string: {"copy": ""} and
      // {"copy": []} are accepted, {"copy": [""]} raises.
      if (binding.is_array()) {
        for (const auto& item : binding) {
          // The type test has to come first, since `get_ref` throws a library error, not a
          // `SettingsError`, when the item is not a string.
          if (!item.is_string() || item.get_ref<const std::string&>().empty()) raise_invalid_setting(message);
        }
      } else if (!binding.is_string()) {
        raise_invalid_setting(message);
      }
    }
    if (!holds_only_json_values(shortcuts)) raise_invalid_setting("keyboard_shortcuts must contain JSON values");
  }

  // 54: blank optional texts become absent.
  for (const SettingField& field : FIELDS) {
    // Selecting by kind covers the provider keys and the two Upscayl paths, and takes in any later
    // `optional_text` row without a change here.
    if (field.kind != SettingKind::optional_text) continue;
    auto& text = v.*std::get<std::optional<std::string> SettingValues::*>(field.member);
    // A key of two spaces becomes absent, which lets `key_source` fall through to the environment
    // variable. A text with some content is kept as given, spaces around it included.
    if (text && is_blank(*text)) text.reset();
  }

  // 55-57.
  if (!contains(SKIN_ENGINES, v.skin_default_engine)) raise_invalid_setting("Unknown default Skin engine");
  // Only the lower bound is checked for the two version numbers. A value above the current version
  // is accepted, for example 5 for the terms when `CURRENT_BETA_TERMS_VERSION` is 3.
  if (v.onboarding_version_completed < 0)
    raise_invalid_setting("onboarding_version_completed must be a nonnegative integer");
  if (v.beta_terms_version_accepted < 0)
    raise_invalid_setting("beta_terms_version_accepted must be a nonnegative integer");
}

}  // namespace

// --- module helpers -------------------------------------------------------

Environment process_environment() {
  Environment environment;
  // The strings are copied, so the result stays valid if the environment changes later. Another
  // thread must not change the environment while this loop reads it, because POSIX gives no
  // protection for that.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splits at the first equals sign, since a value may contain more of them: "A=b=c" gives the
    // name "A" and the value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // `emplace` does not overwrite, so when a name occurs twice the first entry wins.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

// This test keeps key values out of `public_form` and `debug_text`, and out of `persisted` when
// secrets are not asked for. A new secret setting must therefore be listed in
// `PROVIDER_SECRET_FIELDS` as well as in `FIELDS`.
bool is_provider_secret_field(std::string_view name) noexcept { return contains(PROVIDER_SECRET_FIELDS, name); }

// The returned view points at a string literal, so callers may hold on to it.
std::string_view provider_key_environment_variable(std::string_view name) noexcept {
  for (const auto& [field, variable] : KEY_ENVIRONMENT) {
    if (field == name) return variable;
  }
  return {};
}

// Both constructors allocate a value, so `get` and `operator->` can dereference without a null
// test. Only a moved-from object has an empty pointer, and it must not be read before it is
// assigned again.
FrozenJson::FrozenJson() : value_(std::make_shared<const Json>(Json::object())) {}
FrozenJson::FrozenJson(Json value) : value_(std::make_shared<const Json>(std::move(value))) {}

// Built from the same table that step 26 of `check_values` searches, so the factory cues pass that
// check by construction.
FrozenJson default_node_sound_cues() {
  Json cues = Json::object();
  for (const auto& [name, enabled] : DEFAULT_NODE_SOUND_CUES) cues[std::string(name)] = enabled;
  return FrozenJson(std::move(cues));
}

// The span views the static table itself, so its entries can be pointed to for the life of the
// program.
std::span<const SettingField> setting_fields() { return FIELDS; }

const SettingField* find_setting_field(std::string_view name) noexcept {
  // Built once on the first call; C++ guarantees that this is safe when several threads arrive
  // together. Keys view the literals in `FIELDS` and values point at its rows, so nothing dangles.
  // As the function is `noexcept`, running out of memory during that first build ends the program.
  static const std::unordered_map<std::string_view, const SettingField*> index = [] {
    std::unordered_map<std::string_view, const SettingField*> map;
    for (const auto& field : FIELDS) map.emplace(field.name, &field);
    return map;
  }();
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

Json setting_json(const SettingValues& values, const SettingField& field) {
  // The member pointer's type picks the branch, not `field.kind`. The lambda is instantiated for
  // each alternative of the variant, so a new alternative must convert to `Json` or get a branch
  // of its own.
  return std::visit(
      [&](auto member) -> Json {
        const auto& value = values.*member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, core::Decimal>) {
          // Money leaves the exact decimal form here and becomes a JSON number, the nearest
          // `double`.
          return Json(value.to_double());
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          return value ? Json(*value) : Json(nullptr);
        } else if constexpr (std::is_same_v<T, FrozenJson>) {
          // Returns a copy of the JSON tree, so the caller can edit the result without touching
          // the shared value.
          return value.get();
        } else {
          return Json(value);
        }
      },
      field.member);
}

std::string_view key_source_name(KeySource source) noexcept {
  switch (source) {
    case KeySource::settings: return "settings";
    case KeySource::environment: return "environment";
    case KeySource::none: return "none";
  }
  // Reached only if the argument holds a number outside the enumerators. Without it such a value
  // would run off the end of a function that must return something.
  return "none";
}

// --- the record -----------------------------------------------------------

TessaryConfig::TessaryConfig() : TessaryConfig(SettingValues{}) {}

// The values are published only after every check has passed, so an existing `TessaryConfig` holds
// checked values. The default constructor delegates here, so the factory defaults go through the
// same checks and a default that breaks a rule would raise.
TessaryConfig::TessaryConfig(SettingValues values) {
  check_values(values);
  values_ = std::make_shared<const SettingValues>(std::move(values));
}

TessaryConfig TessaryConfig::with_changes(const std::function<void(SettingValues&)>& change) const {
  // `change` works on this private copy, so the current record stays as it was if `change` throws
  // or the new values fail a check. The copy does not duplicate JSON trees, because `FrozenJson`
  // members share theirs. `change` must hold a callable; an empty `std::function` throws
  // `std::bad_function_call`.
  SettingValues copy = *values_;
  change(copy);
  return TessaryConfig(std::move(copy));
}

KeySource TessaryConfig::key_source(std::string_view name, const Environment& environment) const {
  // Must come before `provider_key_member`, which does not check the name itself.
  if (!is_provider_secret_field(name)) raise_invalid_setting("Unknown provider key");
  const auto& own = provider_key_member(*values_, name);
  // The record's own key wins over the environment, even when both are set.
  if (own && !own->empty()) return KeySource::settings;
  const auto it = environment.find(provider_key_environment_variable(name));
  // A variable that is set but blank counts as missing, so FAL_KEY holding two spaces gives
  // `none`.
  if (it != environment.end() && !is_blank(it->second)) return KeySource::environment;
  return KeySource::none;
}

std::optional<std::string> TessaryConfig::effective_key(std::string_view name, const Environment& environment) const {
  // Takes its decision from `key_source`, so the source shown in `public_form` and the key used
  // here agree for the same environment.
  switch (key_source(name, environment)) {
    case KeySource::settings: return provider_key_member(*values_, name);
    case KeySource::environment:
      // The lookup cannot miss: `key_source` answers `environment` only after finding this
      // variable in the same map. The trimming applies to environment values alone; a key from the
      // settings is returned as stored.
      return core::strip_text(environment.find(provider_key_environment_variable(name))->second);
    case KeySource::none: break;
  }
  return std::nullopt;
}

std::optional<std::string> TessaryConfig::effective_key(std::string_view name) const {
  // Copies the whole process environment on every call. When several keys are needed, take one
  // snapshot and use the other overload, which also makes all the answers refer to the same
  // moment.
  return effective_key(name, process_environment());
}

Json TessaryConfig::public_form(const Environment& environment, bool packaged_app) const {
  Json view = Json::object();
  for (const auto& field : FIELDS) {
    // Both groups are added further down: the keys as three derived entries each, the switches as
    // plain values.
    if (is_provider_secret_field(field.name) || contains(SKIN_ENGINE_SWITCHES, field.name)) continue;
    view[std::string(field.name)] = setting_json(*values_, field);
  }
  view["current_onboarding_version"] = CURRENT_ONBOARDING_VERSION;
  view["current_beta_terms_version"] = CURRENT_BETA_TERMS_VERSION;
  view["packaged_app"] = packaged_app;
  for (std::string_view name : PROVIDER_SECRET_FIELDS) {
    const KeySource source = key_source(name, environment);
    const std::string prefix(name);
    view[prefix + "_configured"] = source != KeySource::none;
    // The mask has a fixed length, so it says nothing about how long the real key is. With no key
    // the entry is still present, as an empty string.
    view[prefix + "_masked"] = source != KeySource::none ? MASKED_KEY : std::string_view();
    view[prefix + "_source"] = key_source_name(source);
  }
  for (std::string_view name : SKIN_ENGINE_SWITCHES) {
    view[std::string(name)] = setting_json(*values_, *find_setting_field(name));
  }
  return view;
}

Json TessaryConfig::persisted(bool include_secrets) const {
  Json document = Json::object();
  for (const auto& field : FIELDS) {
    // Keys are skipped here whatever the flag says, and the block below adds them.
    // `include_secrets` defaults to true, so a caller that must leave the keys out has to pass
    // false.
    if (is_provider_secret_field(field.name)) continue;
    document[std::string(field.name)] = setting_json(*values_, field);
  }
  if (include_secrets) {
    for (std::string_view name : PROVIDER_SECRET_FIELDS) {
      // Absent keys are written as null, so all eight names are present whenever secrets are
      // included.
      document[std::string(name)] = setting_json(*values_, *find_setting_field(name));
    }
  }
  return document;
}

std::string TessaryConfig::debug_text() const {
  std::string text = "TessaryConfig(";
  bool first = true;
  for (const auto& field : FIELDS) {
    // The test comes before the separator is added, so a skipped key leaves no stray comma.
    if (is_provider_secret_field(field.name)) continue;
    if (!first) text += ", ";
    first = false;
    text += field.name;
    text += '=';
    // The `try` wraps a single setting, so a value that cannot be written shows as a placeholder
    // and the rest of the text still appears. An entry reads like `trust_fingerprint=false`.
    try {
      text += core::to_compact_json(setting_json(*values_, field));
    } catch (const std::exception&) {
      text += "<unprintable>";
    }
  }
  text += ')';
  return text;
}

}  // namespace tessary::settings
