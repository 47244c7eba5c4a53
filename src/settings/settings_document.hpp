// settings_document.hpp — `TessaryConfig`, the one record of user settings.
//
// The record holds 111 named settings, each with a kind, a factory default and
// the bounds or allowed values that construction enforces. It is immutable: a
// change is a new record made from a copy of the old values, and every new
// record is checked again in full (the first failing check raises a
// `SettingsError` with its message). Blank provider keys and blank Upscayl
// paths become absent during construction; nothing else is trimmed.
//
// Kinds are exact: booleans are `bool`, whole numbers `int64_t`, real numbers
// `double`, money (US dollars) the exact `core::Decimal`, optional texts
// `std::optional<std::string>`, and object-valued settings `FrozenJson`, an
// immutable shared JSON value that every form copies out.
//
// Beside the record: the module's constants, `effective_key` (a provider key
// from the settings, else from its environment variable, trimmed), the public
// form served to the web interface (keys only reported as configured, masked
// and by source) and the persisted form that the settings store writes. The
// provider keys never appear in the record's diagnostic text.
//
// `setting_fields()` lists every setting in record order with its kind and its
// member, so the settings store can convert and assign settings by name.
//
// Records are shared freely between threads: nothing in one changes after
// construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "settings/export_folder.hpp"
#include "settings/settings_error.hpp"

namespace tessary::settings {

using core::Json;

// Name -> value; the provider-key fallback reads it.
using Environment = std::map<std::string, std::string, std::less<>>;
// A snapshot of the process environment.
Environment process_environment();

inline constexpr double DEFAULT_BUDGET_CEILING = 5.0;           // US dollars
inline constexpr double DEFAULT_MINIMUM_SPEND_THRESHOLD = 0.1;  // US dollars
inline constexpr std::int64_t DEFAULT_KIV_CREDIT_BUDGET_CEILING = 500;
inline constexpr std::int64_t DEFAULT_KIV_CREDIT_MINIMUM_SPEND_THRESHOLD = 20;
inline constexpr std::size_t THEME_COLLECTION_MAX_BYTES = 98304;  // 96 KiB
inline constexpr std::array<std::string_view, 7> UNIFIED_PROVIDER_IDS = {"fal",     "openai",   "gemini", "krea",
                                                                         "recraft", "byteplus", "local"};
inline constexpr std::int64_t CURRENT_ONBOARDING_VERSION = 1;
inline constexpr std::int64_t CURRENT_BETA_TERMS_VERSION = 3;
inline constexpr std::array<std::pair<std::string_view, bool>, 6> DEFAULT_NODE_SOUND_CUES = {
    {{"node", true}, {"move", true}, {"click", true}, {"connect", true}, {"result", true}, {"group", true}}};
inline constexpr std::array<std::string_view, 8> PROVIDER_SECRET_FIELDS = {
    "openai_api_key",    "fal_api_key",  "byteplus_api_key", "gemini_api_key",
    "anthropic_api_key", "krea_api_key", "recraft_api_key",  "magnific_api_key"};
inline constexpr std::array<std::string_view, 5> SKIN_ENGINES = {"skin_fal", "skin", "skin_openai", "skin_gemini",
                                                                 "skin_krea"};

// True for the eight provider-key setting names.
bool is_provider_secret_field(std::string_view name) noexcept;
// The environment variable that may supply a provider key ("FAL_KEY" for
// `fal_api_key`, ...); empty for other names.
std::string_view provider_key_environment_variable(std::string_view name) noexcept;

// An immutable JSON value shared between copies of a record.
class FrozenJson {
 public:
  FrozenJson();            // an empty object
  FrozenJson(Json value);  // NOLINT: implicit, so settings can be given as JSON
  const Json& get() const noexcept { return *value_; }
  const Json* operator->() const noexcept { return value_.get(); }

 private:
  std::shared_ptr<const Json> value_;
};

// The six sound cues, all on.
FrozenJson default_node_sound_cues();

// Every setting with its factory default, in record order. A plain value:
// fill it (designated initialisers name settings) and hand it to
// `TessaryConfig` to have it checked.
struct SettingValues {
  // Exports, budget and spending.
  std::string default_output_dir = default_export_directory();
  core::Decimal budget_ceiling = core::Decimal::from_double(DEFAULT_BUDGET_CEILING);
  core::Decimal minimum_spend_threshold = core::Decimal::from_double(DEFAULT_MINIMUM_SPEND_THRESHOLD);
  std::int64_t kiv_credit_budget_ceiling = DEFAULT_KIV_CREDIT_BUDGET_CEILING;
  std::int64_t kiv_credit_minimum_spend_threshold = DEFAULT_KIV_CREDIT_MINIMUM_SPEND_THRESHOLD;
  bool spending_daily_target_enabled = false;
  core::Decimal spending_daily_target_usd;
  bool spending_monthly_target_enabled = false;
  core::Decimal spending_monthly_target_usd;
  bool spending_project_target_enabled = false;
  core::Decimal spending_project_target_usd;
  bool spending_workflow_target_enabled = false;
  core::Decimal spending_workflow_target_usd;
  FrozenJson spending_price_map;
  FrozenJson spending_credit_price_map;
  // Cache, upscaler and export fidelity.
  bool trust_fingerprint = false;
  std::optional<std::string> upscayl_binary;
  std::optional<std::string> upscayl_models_dir;
  bool preserve_icc = true;
  // Notifications, reports and sounds.
  bool notify_on_finish = true;
  bool automatic_error_reports = false;
  bool notify_sound = true;
  bool node_sound_enabled = false;
  double node_sound_volume = 0.42;
  FrozenJson node_sound_cues = default_node_sound_cues();
  // Runs and canvas.
  bool skip_paid_confirmation = false;
  bool node_grouping_enabled = true;
  bool workflow_replay_enabled = true;
  bool make_loading_ball_rtx = false;
  bool loading_ball_preview_selected = false;
  std::int64_t loading_ball_size = 14;
  double loading_ball_speed = 1.0;
  std::int64_t ui_scale_percent = 100;
  std::int64_t provider_item_concurrency = 4;
  // Wires and labels.
  std::int64_t noodle_brightness_percent = 80;
  std::int64_t noodle_thickness = 6;
  std::string wire_style = "elbow";
  std::int64_t port_name_brightness_percent = 50;
  bool scale_selection_shortcuts = false;
  std::int64_t unselected_noodle_opacity_percent = 30;
  std::string price_third_decimal_mode = "show";
  // Providers and panels.
  bool preserve_provider_format = true;
  bool hover_clipboard_enabled = true;
  bool hide_minimap = false;
  bool hide_unassigned_provider_nodes_from_search = false;
  bool unified_provider_controls_collapsed = false;
  bool remember_unified_provider_default = true;
  bool always_show_kiv_balance_option = false;
  std::string image_to_image_default_provider = "fal";
  std::string text_to_image_default_provider = "fal";
  std::string image_to_video_default_provider = "fal";
  std::string text_to_video_default_provider = "fal";
  // Navigation.
  std::string navigation_preset = "dev_choice";
  bool navigation_left_drag = true;
  std::string navigation_primary_drag = "pan";
  bool navigation_middle_drag = true;
  std::string navigation_right_drag = "select";
  std::string navigation_wheel_mode = "smart";
  bool navigation_space_pan = false;
  bool navigation_pinch_zoom = true;
  std::string navigation_double_click = "search";
  std::string navigation_selection_mode = "partial";
  // Inline node settings.
  bool inline_node_settings_enabled = false;
  bool inline_node_settings_auto_collapse = true;
  std::string inline_node_settings_auto_collapse_mode = "click";
  std::int64_t inline_node_settings_scale_percent = 100;
  std::int64_t inline_node_settings_max_height = 620;
  std::string inline_node_settings_sizing_mode = "fixed";
  std::string inline_node_settings_direction = "bottom";
  std::int64_t inline_node_settings_workspace_scale_percent = 100;
  std::int64_t inline_node_settings_workspace_max_height = 620;
  // Imports, exports and layout.
  bool warn_before_imported_copy = false;
  bool move_removed_generation_exports = true;
  std::string imported_export_destination_policy = "reset_external";
  bool show_node_run_times = true;
  std::int64_t thumbnail_max_width = 320;
  std::int64_t thumbnail_max_height = 320;
  std::int64_t auto_arrange_layer_spacing = 100;
  std::int64_t auto_arrange_node_spacing = 50;
  std::int64_t auto_arrange_edge_spacing = 100;
  // Keyboard and key display.
  FrozenJson keyboard_shortcuts;
  bool key_capture_centered = true;
  bool key_capture_enabled = false;
  std::string key_capture_mode = "all_keys";
  std::int64_t key_capture_vanish_ms = 1800;
  std::string key_capture_style = "dark";
  std::int64_t key_capture_blur_px = 18;
  double key_capture_opacity = 0.92;
  double key_capture_shadow_strength = 0.45;
  std::string key_capture_color = "#ecc200";
  std::string key_capture_font = "kiv_sans";
  std::int64_t key_capture_scale_percent = 100;
  double key_capture_position_x = 0.5;
  double key_capture_position_y = 0.82;
  // Theme.
  FrozenJson theme_collection;
  // Provider keys (secrets: never in diagnostic text, never in the settings file).
  std::optional<std::string> openai_api_key;
  std::optional<std::string> fal_api_key;
  std::optional<std::string> byteplus_api_key;
  std::optional<std::string> gemini_api_key;
  std::optional<std::string> anthropic_api_key;
  std::optional<std::string> krea_api_key;
  std::optional<std::string> recraft_api_key;
  std::optional<std::string> magnific_api_key;
  // Skin engines.
  bool skin_engine_openai = true;
  bool skin_engine_fal = true;
  bool skin_engine_gemini = true;
  bool skin_engine_krea = true;
  std::string skin_default_engine = "skin_fal";
  // Onboarding and terms.
  std::int64_t onboarding_version_completed = 0;
  std::int64_t beta_terms_version_accepted = 0;
  std::string beta_terms_accepted_at;
};

enum class SettingKind { boolean, whole, real, money, text, optional_text, object };

// One setting: its name, kind and place in `SettingValues`.
struct SettingField {
  using Member = std::variant<bool SettingValues::*, std::int64_t SettingValues::*, double SettingValues::*,
                              core::Decimal SettingValues::*, std::string SettingValues::*,
                              std::optional<std::string> SettingValues::*, FrozenJson SettingValues::*>;
  std::string_view name;
  SettingKind kind;
  Member member;
};

// All 111 settings in record order.
std::span<const SettingField> setting_fields();
// The field of a setting name; null for any other name.
const SettingField* find_setting_field(std::string_view name) noexcept;
// The JSON form of one setting's value (money and real numbers as floats,
// absent texts as null, objects copied).
Json setting_json(const SettingValues& values, const SettingField& field);

// Where a provider key comes from.
enum class KeySource { settings, environment, none };
std::string_view key_source_name(KeySource source) noexcept;

class TessaryConfig {
 public:
  // The factory settings.
  TessaryConfig();
  // Checks and normalises `values`; raises SettingsError on the first failing check.
  explicit TessaryConfig(SettingValues values);

  const SettingValues& values() const noexcept { return *values_; }
  const SettingValues* operator->() const noexcept { return values_.get(); }

  // A new record equal to this one with `change` applied to a copy of the
  // values; checked again in full.
  TessaryConfig with_changes(const std::function<void(SettingValues&)>& change) const;

  // The key to use for a provider-key setting: its own non-empty value, else
  // its environment variable trimmed of white space when that is not blank,
  // else absent. Names other than the eight provider keys raise SettingsError
  // "Unknown provider key".
  std::optional<std::string> effective_key(std::string_view name, const Environment& environment) const;
  std::optional<std::string> effective_key(std::string_view name) const;
  KeySource key_source(std::string_view name, const Environment& environment) const;

  // The settings view of the web interface: every setting but the provider
  // keys and skin-engine switches, the current onboarding and terms versions,
  // `packaged_app`, "<key>_configured" / "_masked" / "_source" per provider
  // key, then the skin-engine switches. Never holds a key value.
  Json public_form(const Environment& environment, bool packaged_app) const;

  // Every setting but the provider keys, plus (when `include_secrets`) the
  // eight keys as text or null.
  Json persisted(bool include_secrets = true) const;

  // Diagnostic text of the record, without the provider keys.
  std::string debug_text() const;

 private:
  std::shared_ptr<const SettingValues> values_;
};

}  // namespace tessary::settings
