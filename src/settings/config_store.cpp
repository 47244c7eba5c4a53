#include "settings/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "core/logging.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "exports/export_naming.hpp"
#include "settings/structured_values.hpp"

namespace tessary::settings {

namespace {

namespace fs = std::filesystem;
using core::Decimal;

constexpr std::string_view SYMLINK_MESSAGE = "Config path cannot be a symbolic link";
constexpr std::string_view INVALID_JSON_MESSAGE = "The settings file config.json is not valid JSON";
constexpr std::string_view TOO_LARGE_MESSAGE = "The settings file config.json is too large";

// The names settings carry in conversion messages.
const std::map<std::string_view, std::string_view>& labels() {
  static const std::map<std::string_view, std::string_view> table = {
      {"default_output_dir", "Default output directory"},
      {"budget_ceiling", "Budget ceiling"},
      {"minimum_spend_threshold", "Minimum spend threshold"},
      {"kiv_credit_budget_ceiling", "Kiv credit budget ceiling"},
      {"kiv_credit_minimum_spend_threshold", "Kiv credit minimum spend threshold"},
      {"spending_daily_target_usd", "Daily spending target"},
      {"spending_monthly_target_usd", "Monthly spending target"},
      {"spending_project_target_usd", "Project spending target"},
      {"spending_workflow_target_usd", "Workflow spending target"},
      {"upscayl_binary", "Upscayl binary"},
      {"upscayl_models_dir", "Upscayl models"},
      {"node_sound_volume", "Node sound volume"},
      {"loading_ball_speed", "Loading ball speed"},
      {"key_capture_opacity", "Key capture opacity"},
      {"key_capture_shadow_strength", "Key capture shadow strength"},
      {"key_capture_position_x", "Key capture horizontal position"},
      {"key_capture_position_y", "Key capture vertical position"},
      {"keyboard_shortcuts", "Keyboard shortcuts"},
      {"theme_collection", "Theme collection"},
      {"loading_ball_size", "Loading ball size"},
      {"ui_scale_percent", "Interface scale percentage"},
      {"provider_item_concurrency", "Provider item concurrency"},
      {"noodle_brightness_percent", "Noodle brightness percentage"},
      {"noodle_thickness", "Noodle thickness"},
      {"port_name_brightness_percent", "Input and output name brightness percentage"},
      {"unselected_noodle_opacity_percent", "Unselected noodle opacity percentage"},
      {"inline_node_settings_scale_percent", "Inline node settings scale percentage"},
      {"inline_node_settings_max_height", "Inline node settings maximum height"},
      {"inline_node_settings_workspace_scale_percent", "Workspace-scaled inline node settings scale percentage"},
      {"inline_node_settings_workspace_max_height", "Workspace-scaled inline node settings maximum height"},
      {"key_capture_vanish_ms", "Key capture vanishing speed"},
      {"key_capture_blur_px", "Key capture background blur"},
      {"key_capture_scale_percent", "Key capture scale percentage"},
      {"thumbnail_max_width", "Thumbnail maximum width"},
      {"thumbnail_max_height", "Thumbnail maximum height"},
      {"auto_arrange_layer_spacing", "Auto Arrange layer spacing"},
      {"auto_arrange_node_spacing", "Auto Arrange node spacing"},
      {"auto_arrange_edge_spacing", "Auto Arrange edge spacing"},
  };
  return table;
}

std::string label_of(std::string_view name) {
  const auto& table = labels();
  const auto it = table.find(name);
  return std::string(it == table.end() ? name : it->second);
}

// --- conversion rules ------------------------------------------------------

// A converted value, ready to be placed in its setting.
using Converted = std::variant<bool, std::int64_t, double, Decimal, std::string, std::optional<std::string>, Json>;

bool truthiness(const Json& value) { return core::truth_value(value); }

double number_rule(const Json& value, std::string_view label) {
  if (!value.is_number()) raise_invalid_setting(fmt::format("{} must be a number", label));
  const double number = value.get<double>();
  if (!std::isfinite(number)) raise_invalid_setting(fmt::format("{} must be finite", label));
  return number;
}

// Money keeps the written number exactly: integers as they are, reals as the
// shortest decimal that reads back to the same double.
Decimal money_rule(const Json& value, std::string_view label) {
  number_rule(value, label);
  return Decimal::from_json(value);
}

// A whole-valued finite double as int64, or absent when it is out of range.
std::optional<std::int64_t> whole_double(double value) {
  // 2^63 is exactly representable; every double below it fits.
  if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) return static_cast<std::int64_t>(value);
  return std::nullopt;
}

std::int64_t credit_count_rule(const Json& value, std::string_view label) {
  if (!value.is_number()) raise_invalid_setting(fmt::format("{} must be an integer", label));
  const std::string nonnegative = fmt::format("{} must be a nonnegative integer", label);
  if (value.is_number_integer()) {
    const auto whole = value.get<std::int64_t>();
    if (whole < 0) raise_invalid_setting(nonnegative);
    return whole;
  }
  const double number = value.get<double>();
  if (!std::isfinite(number) || number < 0 || std::trunc(number) != number) raise_invalid_setting(nonnegative);
  const auto whole = whole_double(number);
  if (!whole) raise_invalid_setting(fmt::format("{} is out of range", label));
  return *whole;
}

std::int64_t whole_patch_rule(const Json& value, std::string_view label) {
  const double number = number_rule(value, label);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (std::trunc(number) != number) raise_invalid_setting(fmt::format("{} must be a whole number", label));
  const auto whole = whole_double(number);
  if (!whole) raise_invalid_setting(fmt::format("{} is out of range", label));
  return *whole;
}

std::string text_rule(const Json& value, std::string_view label) {
  if (value.is_string()) {
    std::string text = core::strip_text(value.get_ref<const std::string&>());
    if (!text.empty()) return text;
  }
  raise_invalid_setting(fmt::format("{} must be a nonempty string", label));
}

std::optional<std::string> optional_text_rule(const Json& value, std::string_view label) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) raise_invalid_setting(fmt::format("{} must be a string", label));
  std::string text = core::strip_text(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

// A short, quoted rendering of a value for conversion messages.
std::string describe_value(const Json& value) {
  std::string text;
  try {
    text = value.is_string() ? value.get<std::string>() : core::text_form(value);
  } catch (const std::exception&) {
    text = value.type_name();
  }
  constexpr std::size_t SHOWN = 40;
  std::string shown = core::cut_code_points(text, SHOWN);
  if (shown.size() < text.size()) shown += "...";
  return value.is_string() ? "'" + shown + "'" : shown;
}

// Integers, booleans (0 or 1), reals truncated toward zero and decimal
// integer texts with optional sign and surrounding white space.
std::int64_t whole_conversion(const Json& value, std::string_view name) {
  const auto fail = [&]() -> std::int64_t {
    const std::string message = fmt::format("{} must be a whole number, not {}", name, describe_value(value));
    if (value.is_string() || value.is_number()) raise_invalid_setting(message);
    raise_setting_kind(message);
  };
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return fail();
    const auto whole = whole_double(std::trunc(number));
    return whole ? *whole : fail();
  }
  if (value.is_string()) {
    std::string text = core::strip_text(value.get_ref<const std::string&>());
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail();
    }
    std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    std::int64_t result = 0;
    const auto [end, error] =
        std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), result);
    if (error != std::errc() || end != signed_digits.data() + signed_digits.size()) return fail();
    return result;
  }
  return fail();
}

std::string text_conversion(const Json& value, std::string_view name) {
  if (value.is_string()) return value.get<std::string>();
  try {
    return core::text_form(value);
  } catch (const std::exception&) {
    raise_invalid_setting(fmt::format("{} must be text", name));
  }
}

// Six cues from `base`, each replaced by a given cue of the same name.
Json merge_sound_cues(const Json& base, const Json& given) {
  if (!given.is_object()) raise_invalid_setting("Node sound cues must be an object");
  Json cues = base;
  for (const auto& [cue, enabled] : DEFAULT_NODE_SOUND_CUES) {
    (void)enabled;
    const std::string name(cue);
    if (given.contains(name)) cues[name] = truthiness(given[name]);
  }
  return cues;
}

// The value `total` * 100 rounded half to even, as a whole count.
std::int64_t hundredfold(const Decimal& amount, std::string_view label) {
  const std::string text = (amount * Decimal(100)).quantize(0).to_fixed(0);
  std::int64_t result = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc() || end != text.data() + text.size()) {
    raise_invalid_setting(fmt::format("{} is out of range", label));
  }
  return result;
}

void assign(SettingValues& values, const SettingField& field, Converted converted) {
  std::visit(
      [&](auto member) {
        auto& slot = values.*member;
        using Slot = std::decay_t<decltype(slot)>;
        if constexpr (std::is_same_v<Slot, FrozenJson>) {
          slot = FrozenJson(std::get<Json>(std::move(converted)));
        } else {
          slot = std::get<Slot>(std::move(converted));
        }
      },
      field.member);
}

// The factory defaults of the old export-folder texts that loads replace.
bool is_old_default_output_dir(const std::string& text) {
  if (text == DEFAULT_OUTPUT_DIR || text == "~/Desktop/Tessary Exports") return true;
  const fs::path home = core::home_directory();
  return !home.empty() && text == (home / "Desktop" / "Tessary Exports").string();
}

// --- load --------------------------------------------------------------------

// The converted value of one stored setting (never a provider key).
// `stored` is null when the document lacks the setting; the result is then
// absent unless the setting derives its value from other settings.
std::optional<Converted> convert_loaded(const SettingField& field, const Json* stored, const Json& document,
                                        const SettingValues& so_far, const std::string& factory_folder) {
  const std::string_view name = field.name;
  const std::string label = label_of(name);

  if (name == "default_output_dir") {
    if (stored == nullptr) return factory_folder;
    std::string folder = text_rule(*stored, label);
    if (is_old_default_output_dir(folder)) return factory_folder;
    return folder;
  }
  if (name == "kiv_credit_budget_ceiling") {
    if (stored != nullptr) return credit_count_rule(*stored, label);
    return std::max<std::int64_t>(1, hundredfold(so_far.budget_ceiling, label));
  }
  if (name == "kiv_credit_minimum_spend_threshold") {
    if (stored != nullptr) return credit_count_rule(*stored, label);
    if (document.contains("minimum_spend_threshold")) return hundredfold(so_far.minimum_spend_threshold, label);
    return DEFAULT_KIV_CREDIT_MINIMUM_SPEND_THRESHOLD;
  }
  if (name == "navigation_primary_drag" && stored == nullptr) {
    const auto left = document.find("navigation_left_drag");
    return std::string(left == document.end() || truthiness(*left) ? "pan" : "select");
  }
  if (name == "inline_node_settings_enabled" && stored == nullptr) {
    // Documents written before the switch existed keep inline settings on.
    return !document.empty();
  }
  if (stored == nullptr) return std::nullopt;

  const Json& value = *stored;
  if (name == "automatic_error_reports") {
    // Consent is never inferred from a value that is not a real boolean.
    if (!value.is_boolean()) raise_setting_kind("automatic_error_reports must be boolean");
    return value.get<bool>();
  }
  if (name == "spending_price_map") return usd_price_map_rule(value);
  if (name == "spending_credit_price_map") return credit_price_map_rule(value);
  if (name == "node_sound_cues") return merge_sound_cues(default_node_sound_cues().get(), value);
  if (name == "keyboard_shortcuts") return shortcut_map_rule(value, label);
  if (name == "theme_collection") return json_object_rule(value, label, THEME_COLLECTION_MAX_BYTES);
  if (name == "skin_default_engine") {
    std::string engine = text_conversion(value, name);
    if (engine == "skin_sdxl") engine = "skin_fal";  // the retired engine
    return engine;
  }
  switch (field.kind) {
    case SettingKind::boolean: return truthiness(value);
    case SettingKind::whole: return whole_conversion(value, name);
    case SettingKind::real: return number_rule(value, label);
    case SettingKind::money: return money_rule(value, label);
    case SettingKind::text: return text_conversion(value, name);
    case SettingKind::optional_text: return optional_text_rule(value, label);
    case SettingKind::object: break;
  }
  throw std::logic_error("settings: no load rule for " + std::string(name));
}

// --- patch -------------------------------------------------------------------

enum class PatchRule {
  strict_boolean,
  truthiness,
  whole_conversion,
  text_conversion,
  number,
  sound_cues,
  structured,
  credit_count,
  whole_patch,
  text,
  optional_text,
  skin_engine,
  export_policy,
};

struct PatchStep {
  PatchRule rule;
  std::vector<std::string_view> names;
};

// The order in which a patch converts settings; the first failure is reported.
const std::vector<PatchStep>& patch_steps() {
  static const std::vector<PatchStep> steps = {
      {PatchRule::strict_boolean, {"automatic_error_reports"}},
      {PatchRule::truthiness, {"trust_fingerprint"}},
      {PatchRule::whole_conversion, {"onboarding_version_completed", "beta_terms_version_accepted"}},
      {PatchRule::text_conversion, {"beta_terms_accepted_at"}},
      {PatchRule::truthiness,
       {"preserve_icc",
        "notify_on_finish",
        "notify_sound",
        "node_sound_enabled",
        "skip_paid_confirmation",
        "spending_daily_target_enabled",
        "spending_monthly_target_enabled",
        "spending_project_target_enabled",
        "spending_workflow_target_enabled",
        "node_grouping_enabled",
        "workflow_replay_enabled",
        "make_loading_ball_rtx",
        "loading_ball_preview_selected",
        "scale_selection_shortcuts",
        "preserve_provider_format",
        "hover_clipboard_enabled",
        "hide_minimap",
        "hide_unassigned_provider_nodes_from_search",
        "unified_provider_controls_collapsed",
        "remember_unified_provider_default",
        "always_show_kiv_balance_option",
        "navigation_left_drag",
        "navigation_middle_drag",
        "navigation_space_pan",
        "navigation_pinch_zoom",
        "inline_node_settings_enabled",
        "inline_node_settings_auto_collapse",
        "warn_before_imported_copy",
        "move_removed_generation_exports",
        "show_node_run_times",
        "key_capture_enabled",
        "key_capture_centered"}},
      {PatchRule::number, {"node_sound_volume"}},
      {PatchRule::text_conversion,
       {"inline_node_settings_auto_collapse_mode", "price_third_decimal_mode", "wire_style", "navigation_preset",
        "image_to_image_default_provider", "text_to_image_default_provider", "image_to_video_default_provider",
        "text_to_video_default_provider", "navigation_primary_drag", "navigation_right_drag", "navigation_wheel_mode",
        "navigation_double_click", "navigation_selection_mode", "inline_node_settings_sizing_mode",
        "inline_node_settings_direction"}},
      {PatchRule::sound_cues, {"node_sound_cues"}},
      {PatchRule::structured,
       {"keyboard_shortcuts", "theme_collection", "spending_price_map", "spending_credit_price_map"}},
      {PatchRule::text_conversion, {"key_capture_mode", "key_capture_style", "key_capture_color", "key_capture_font"}},
      {PatchRule::number,
       {"key_capture_opacity", "key_capture_shadow_strength", "key_capture_position_x", "key_capture_position_y",
        "budget_ceiling", "minimum_spend_threshold"}},
      {PatchRule::credit_count, {"kiv_credit_budget_ceiling", "kiv_credit_minimum_spend_threshold"}},
      {PatchRule::number,
       {"spending_daily_target_usd", "spending_monthly_target_usd", "spending_project_target_usd",
        "spending_workflow_target_usd", "loading_ball_speed"}},
      {PatchRule::whole_patch,
       {"loading_ball_size", "ui_scale_percent", "provider_item_concurrency", "noodle_brightness_percent",
        "noodle_thickness", "port_name_brightness_percent", "unselected_noodle_opacity_percent",
        "inline_node_settings_scale_percent", "inline_node_settings_max_height",
        "inline_node_settings_workspace_scale_percent", "inline_node_settings_workspace_max_height",
        "key_capture_vanish_ms", "key_capture_blur_px", "key_capture_scale_percent", "thumbnail_max_width",
        "thumbnail_max_height", "auto_arrange_layer_spacing", "auto_arrange_node_spacing",
        "auto_arrange_edge_spacing"}},
      {PatchRule::text, {"default_output_dir"}},
      {PatchRule::optional_text,
       {"upscayl_binary", "upscayl_models_dir", "openai_api_key", "fal_api_key", "byteplus_api_key", "gemini_api_key",
        "anthropic_api_key", "krea_api_key", "recraft_api_key", "magnific_api_key"}},
      {PatchRule::truthiness, {"skin_engine_openai", "skin_engine_fal", "skin_engine_gemini", "skin_engine_krea"}},
      {PatchRule::skin_engine, {"skin_default_engine"}},
      {PatchRule::export_policy, {"imported_export_destination_policy"}},
  };
  return steps;
}

Converted convert_patched(PatchRule rule, const SettingField& field, const Json& value, const SettingValues& current) {
  const std::string_view name = field.name;
  switch (rule) {
    case PatchRule::strict_boolean:
      if (!value.is_boolean()) raise_invalid_setting("Automatic error reports must be boolean");
      return value.get<bool>();
    case PatchRule::truthiness: return truthiness(value);
    case PatchRule::whole_conversion: return whole_conversion(value, name);
    case PatchRule::text_conversion: return text_conversion(value, name);
    case PatchRule::number:
      if (field.kind == SettingKind::money) return money_rule(value, label_of(name));
      return number_rule(value, label_of(name));
    case PatchRule::sound_cues: return merge_sound_cues(current.node_sound_cues.get(), value);
    case PatchRule::structured:
      if (name == "keyboard_shortcuts") return shortcut_map_rule(value, label_of(name));
      if (name == "theme_collection") return json_object_rule(value, label_of(name), THEME_COLLECTION_MAX_BYTES);
      if (name == "spending_price_map") return usd_price_map_rule(value);
      return credit_price_map_rule(value);
    case PatchRule::credit_count: return credit_count_rule(value, label_of(name));
    case PatchRule::whole_patch: return whole_patch_rule(value, label_of(name));
    case PatchRule::text: return text_rule(value, label_of(name));
    // A patch refusal names the setting as the patch named it; loading the
    // same value from the file keeps the label.
    case PatchRule::optional_text: return optional_text_rule(value, name);
    case PatchRule::skin_engine: {
      std::string engine = text_conversion(value, name);
      if (std::find(SKIN_ENGINES.begin(), SKIN_ENGINES.end(), engine) == SKIN_ENGINES.end()) {
        raise_invalid_setting("Unknown default Skin engine");
      }
      return engine;
    }
    case PatchRule::export_policy: {
      std::string policy = text_conversion(value, name);
      if (std::find(exports::IMPORT_EXPORT_POLICIES.begin(), exports::IMPORT_EXPORT_POLICIES.end(), policy) ==
          exports::IMPORT_EXPORT_POLICIES.end()) {
        raise_invalid_setting("Unknown imported workflow export-destination policy");
      }
      return policy;
    }
  }
  throw std::logic_error("settings: unknown patch rule");
}

// --- files -------------------------------------------------------------------

bool target_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Gives a file or folder `mode` when it is ours and has another mode. A file
// that belongs to someone else keeps its mode: changing it would fail, and
// its owner decided it.
void tighten_mode(int fd, const struct stat& info, mode_t mode) {
  if (info.st_uid != ::geteuid() || (info.st_mode & 07777) == mode) return;
  if (::fchmod(fd, mode) != 0) {
    core::log_warning(fmt::format("settings: could not make the settings file owner-only (errno {})", errno));
  }
}

std::string read_descriptor(int fd, std::size_t max_bytes) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, "Could not read the settings file");
    }
    if (count == 0) break;
    if (text.size() + static_cast<std::size_t>(count) > max_bytes) throw ValueError(std::string(TOO_LARGE_MESSAGE));
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

// The file's text, or absent when there is no file (a dangling link counts as
// none). The file is made owner-only when it is ours.
std::optional<std::string> read_config_file(const fs::path& path) {
  if (core::is_symlink_entry(path)) {
    if (target_exists(path)) throw ValueError(std::string(SYMLINK_MESSAGE));
    return std::nullopt;
  }
  const core::OutsideFile file = core::open_outside_file(path);
  switch (file.status) {
    case core::OutsideFileStatus::link: throw ValueError(std::string(SYMLINK_MESSAGE));  // a link appeared meanwhile
    case core::OutsideFileStatus::missing:
      if (file.error_number == ENOENT) return std::nullopt;
      raise_os_error(file.error_number, "Could not open the settings file");
    case core::OutsideFileStatus::unavailable: raise_os_error(file.error_number, "Could not open the settings file");
    case core::OutsideFileStatus::replaced: raise_os_error(EAGAIN, "Could not open the settings file");
    case core::OutsideFileStatus::not_regular: {
      std::error_code ignored;
      raise_os_error(fs::is_directory(fs::symlink_status(path, ignored)) ? EISDIR : EINVAL,
                     "The settings file is not a regular file");
    }
    case core::OutsideFileStatus::opened:
    case core::OutsideFileStatus::too_large: break;
  }
  const int fd = file.fd.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, "Could not read the settings file");
  if (!S_ISREG(info.st_mode)) {
    raise_os_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, "The settings file is not a regular file");
  }
  tighten_mode(fd, info, 0600);
  return read_descriptor(fd, CONFIG_FILE_MAX_BYTES);
}

// Creates the file's folder (0700, parents with the default mode) and makes
// it owner-only when it is ours.
void prepare_folder(const fs::path& folder) {
  if (!folder.parent_path().empty()) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (error) raise_os_error(error.value(), "Could not create the settings folder");
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    raise_os_error(errno, "Could not create the settings folder");
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, "Could not open the settings folder");
  core::UniqueFd directory(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, "Could not open the settings folder");
  if (info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    raise_os_error(errno, "Could not make the settings folder owner-only");
  }
}

// One provider key a save changes in the key store.
struct KeyChange {
  std::string_view name;
  std::optional<std::string> previous;  // what the key store held
  std::optional<std::string> next;      // what the save stores (absent: deleted)
};

void put_key(SecretStore& store, std::string_view name, const std::optional<std::string>& value) {
  if (value) {
    store.set(name, *value);
  } else {
    store.delete_secret(name);
  }
}

// A save that changes provider keys leaves a mark of its own until it has
// ended, so that the keys of a save killed between its key changes and its
// rename can be put back: an empty record file "<stem>.<unique part>.keys"
// beside the settings file, and the values the key store held before, as a
// JSON object (null for a key it did not hold), in the key store entry
// `SAVE_UNDO_ENTRY` + the unique part. The unique part is the save's
// temporary file's, which names the saving process: a record whose process
// has ended belongs to a save that never finished. While that save's
// temporary file is still there its rename never happened, and the keys go
// back; once it is gone the file was replaced and the keys stay.
constexpr std::string_view SAVE_RECORD_SUFFIX = ".keys";
constexpr std::string_view SAVE_UNDO_ENTRY = "tessary_settings_undo.";

struct SaveNames {
  fs::path record;
  fs::path temporary;
  std::string undo_entry;
};

SaveNames save_names(const fs::path& folder, const std::string& prefix, std::string_view unique,
                     std::string_view temp_suffix) {
  return {folder / (prefix + std::string(unique) + std::string(SAVE_RECORD_SUFFIX)),
          folder / (prefix + std::string(unique) + std::string(temp_suffix)),
          std::string(SAVE_UNDO_ENTRY) + std::string(unique)};
}

// Ends a save's mark: the undo entry, then the record. A failure only leaves
// them for the next save, which finds the rename done and ends them.
void remove_save_mark(SecretStore& store, const SaveNames& names) noexcept {
  try {
    store.delete_secret(names.undo_entry);
    core::remove_file_quietly(names.record);
  } catch (const std::exception& error) {
    core::log_warning(fmt::format("settings: could not remove a finished save's key record: {}", error.what()));
  }
}

// Puts back the keys of the saves whose process ended before the save did
// (see above). Answers false when a record could not be settled (no usable
// key store, or one that refuses): it stays, with its temporary file, for a
// later save.
bool undo_killed_saves(const fs::path& folder, const std::string& prefix, std::string_view temp_suffix,
                       SecretStore* store) noexcept {
  const core::TemporaryNamePattern pattern{prefix, std::string(SAVE_RECORD_SUFFIX)};
  std::vector<std::pair<std::string, core::TemporaryOwner>> records;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (const auto owner = core::match_temporary_name(name, pattern)) records.emplace_back(name, *owner);
  }
  bool settled = true;
  for (const auto& [name, owner] : records) {
    if (owner.pid == 0 || !core::temporary_owner_has_ended(owner)) continue;
    const std::string_view unique =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - SAVE_RECORD_SUFFIX.size());
    const SaveNames names = save_names(folder, prefix, unique, temp_suffix);
    if (store == nullptr) {
      settled = false;
      continue;
    }
    try {
      const std::optional<std::string> undo = store->read_fresh(names.undo_entry);
      if (undo && fs::symlink_status(names.temporary, error).type() == fs::file_type::regular) {
        Json previous;
        try {
          previous = core::parse_json(*undo);
        } catch (const ValueError&) {
          core::log_warning("settings: a killed save's key record is not readable; its keys stay as they are");
        }
        if (!previous.is_object()) previous = Json::object();
        for (auto key = previous.begin(); key != previous.end(); ++key) {
          if (!is_provider_secret_field(key.key())) continue;
          put_key(*store, key.key(),
                  key->is_string() ? std::optional<std::string>(key->get<std::string>()) : std::nullopt);
        }
      }
      store->delete_secret(names.undo_entry);
    } catch (const std::exception& failure) {
      core::log_warning(
          fmt::format("settings: could not put back the provider keys of a killed save: {}", failure.what()));
      settled = false;
      continue;
    }
    core::remove_file_quietly(names.temporary);
    core::remove_file_quietly(names.record);
  }
  return settled;
}

// A copy with the members of every object sorted by name (code-point order).
Json sorted(const Json& value) {
  if (value.is_array()) {
    Json items = Json::array();
    for (const auto& item : value) items.push_back(sorted(item));
    return items;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json object = Json::object();
  for (const auto& [key, item] : members) object[key] = sorted(*item);
  return object;
}

}  // namespace

// --- the store -----------------------------------------------------------------

struct ConfigStore::Loaded {
  TessaryConfig config;
  Json extras;
  std::map<std::string, std::string, std::less<>> file_keys;  // provider keys an old file holds
};

fs::path default_config_path() { return core::home_directory() / ".tessary" / "config.json"; }

ConfigStore::ConfigStore() : ConfigStore(default_config_path()) {}
ConfigStore::ConfigStore(fs::path path) : ConfigStore(std::move(path), Options{}) {}
ConfigStore::ConfigStore(fs::path path, Options options)
    : path_(std::move(path)), options_(std::move(options)), extras_(std::make_shared<const Json>(Json::object())) {}

bool ConfigStore::secure_storage_available() const {
  return options_.secret_store != nullptr && options_.secret_store->available();
}

Environment ConfigStore::environment() const {
  return options_.environment ? *options_.environment : process_environment();
}

ConfigStore::Loaded ConfigStore::load_document() {
  const std::optional<std::string> text = read_config_file(path_);
  Json document = Json::object();
  if (text) {
    try {
      document = core::parse_json(*text, core::JsonLimits{CONFIG_FILE_MAX_BYTES, 200});
    } catch (const ValueError&) {
      // The parser's detail could quote the file, which holds secrets.
      throw ValueError(std::string(INVALID_JSON_MESSAGE));
    }
  }
  if (!document.is_object()) raise_invalid_setting("Config must contain a JSON object");

  Json extras = Json::object();
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (find_setting_field(it.key()) == nullptr) extras[it.key()] = it.value();
  }
  std::map<std::string, std::string, std::less<>> file_keys;

  SettingValues values;  // computes the factory export folder once
  const std::string factory_folder = values.default_output_dir;

  // Provider keys: the key store first, then a key an older version left in the file.
  for (std::string_view name : PROVIDER_SECRET_FIELDS) {
    const std::string key(name);
    const SettingField& field = *find_setting_field(name);
    const auto stored_in_file = document.find(key);
    std::optional<std::string> from_file;
    if (stored_in_file != document.end() && stored_in_file->is_string()) {
      if (auto text_key = optional_text_rule(*stored_in_file, name)) {
        from_file = text_key;
        file_keys.emplace(key, *text_key);
      }
    }
    std::optional<std::string> from_store;
    if (options_.secret_store) from_store = options_.secret_store->get(name);
    if (from_store && !from_store->empty()) {
      assign(values, field, from_store);
    } else if (stored_in_file != document.end()) {
      assign(values, field, optional_text_rule(*stored_in_file, name));
    }
  }

  for (const SettingField& field : setting_fields()) {
    if (is_provider_secret_field(field.name)) continue;
    const auto it = document.find(std::string(field.name));
    const Json* stored = it == document.end() ? nullptr : &*it;
    if (auto converted = convert_loaded(field, stored, document, values, factory_folder)) {
      assign(values, field, std::move(*converted));
    }
  }
  return Loaded{TessaryConfig(std::move(values)), std::move(extras), std::move(file_keys)};
}

void ConfigStore::remember(const Loaded& loaded) {
  std::lock_guard lock(state_mutex_);
  extras_ = std::make_shared<const Json>(loaded.extras);
  file_keys_ = loaded.file_keys;
}

TessaryConfig ConfigStore::load() {
  Loaded loaded = load_document();
  remember(loaded);
  return loaded.config;
}

TessaryConfig ConfigStore::save(const TessaryConfig& record) {
  std::lock_guard write_lock(write_mutex_);
  std::shared_ptr<const Json> extras;
  std::map<std::string, std::string, std::less<>> file_keys;
  {
    std::lock_guard lock(state_mutex_);
    extras = extras_;
    file_keys = file_keys_;
  }
  return save_locked(record, *extras, file_keys);
}

TessaryConfig ConfigStore::save_locked(const TessaryConfig& record, const Json& extras,
                                       const std::map<std::string, std::string, std::less<>>& file_keys) {
  const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  prepare_folder(folder);
  if (core::is_symlink_entry(path_) && target_exists(path_)) throw ValueError(std::string(SYMLINK_MESSAGE));

  const bool secure = secure_storage_available();
  Json document = extras;
  const Json persisted = record.persisted(/*include_secrets=*/false);
  for (auto it = persisted.begin(); it != persisted.end(); ++it) document[it.key()] = it.value();
  std::map<std::string, std::string, std::less<>> kept_in_file;
  if (!secure) {
    // Without a usable key store a key may stay where an old file had it, but
    // no new key is ever written into the file.
    for (std::string_view name : PROVIDER_SECRET_FIELDS) {
      const auto& key =
          record.values().*std::get<std::optional<std::string> SettingValues::*>(find_setting_field(name)->member);
      if (!key) continue;
      const auto legacy = file_keys.find(name);
      if (legacy == file_keys.end() || legacy->second != *key) {
        throw RuntimeError(std::string(SECRET_STORE_UNAVAILABLE_MESSAGE));
      }
      document[std::string(name)] = *key;
      kept_in_file.emplace(std::string(name), *key);
    }
  }
  // Serialised before the key store changes, so a value that cannot be
  // written stops the save before anything has changed.
  const std::string text =
      core::to_indented_json(sorted(document), {.escaping = core::JsonEscaping::ascii, .trailing_newline = true});

  // The key store's changes, planned before anything changes so that each
  // can be undone: the value the store held before, and the one to store.
  std::vector<KeyChange> changes;
  if (secure) {
    SecretStore& store = *options_.secret_store;
    for (std::string_view name : PROVIDER_SECRET_FIELDS) {
      const auto& key =
          record.values().*std::get<std::optional<std::string> SettingValues::*>(find_setting_field(name)->member);
      std::optional<std::string> stored = store.get(name);
      if ((key && key != stored) || (!key && stored)) changes.push_back({name, std::move(stored), key});
    }
  }

  const std::string prefix = path_.stem().string() + ".";
  constexpr std::string_view TEMP_SUFFIX = ".tmp";
  // Other processes save without a common lock, so a temporary file is only
  // removed once the save that made it has ended. While a killed save's keys
  // cannot be put back, its temporary file (which says that its rename never
  // happened) stays too.
  if (undo_killed_saves(folder, prefix, TEMP_SUFFIX, secure ? options_.secret_store.get() : nullptr)) {
    core::remove_stale_temporaries(folder, core::TemporaryNamePattern{prefix, std::string(TEMP_SUFFIX)},
                                   core::StaleTemporaryRule::owner_ended);
  }

  // The new file is written whole and synced before any key changes, so a
  // disk that refuses it stops the save with nothing changed; the keys then
  // change right before the rename, the last step, and are put back when a
  // key or the rename fails (or, when the process is killed meanwhile, by
  // the next save). Either both reach their stores or neither does.
  core::TemporaryFile temporary = core::create_temporary_file(folder, prefix, TEMP_SUFFIX);
  core::write_all(temporary.fd.get(), text);
  core::restrict_file_to_owner(temporary.fd.get());
  core::fsync_descriptor(temporary.fd.get());
  temporary.fd.close();
  if (changes.empty()) {
    core::rename_file(temporary.path, path_);
    temporary.commit();
  } else {
    SecretStore& store = *options_.secret_store;
    const std::string name = temporary.path.filename().string();
    const SaveNames names = save_names(
        folder, prefix, std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - TEMP_SUFFIX.size()),
        TEMP_SUFFIX);
    Json previous = Json::object();
    for (const KeyChange& change : changes)
      previous[std::string(change.name)] = change.previous ? Json(*change.previous) : Json();
    core::open_file(names.record, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    std::size_t applied = 0;
    try {
      store.set(names.undo_entry, core::to_compact_json(previous));
      for (const KeyChange& change : changes) {
        put_key(store, change.name, change.next);
        ++applied;
      }
      core::rename_file(temporary.path, path_);
      temporary.commit();
    } catch (...) {
      // The file was not replaced: every key changed so far goes back to
      // what the store held, newest first.
      bool restored = true;
      while (applied > 0) {
        const KeyChange& change = changes[--applied];
        try {
          put_key(store, change.name, change.previous);
        } catch (const std::exception& error) {
          restored = false;
          core::log_warning(fmt::format("settings: could not restore the provider key {} after a failed save: {}",
                                        change.name, error.what()));
        }
      }
      // Keys that could not go back are left to the next start, which finds
      // this save's mark and its unrenamed temporary file.
      if (restored) {
        remove_save_mark(store, names);
      } else {
        temporary.commit();
      }
      throw;
    }
    remove_save_mark(store, names);
  }

  std::lock_guard lock(state_mutex_);
  file_keys_ = std::move(kept_in_file);
  return record;
}

TessaryConfig ConfigStore::update(const std::function<TessaryConfig(const TessaryConfig&)>& change) {
  std::lock_guard write_lock(write_mutex_);
  Loaded loaded = load_document();
  remember(loaded);
  TessaryConfig changed = change(loaded.config);
  return save_locked(changed, loaded.extras, loaded.file_keys);
}

TessaryConfig ConfigStore::patch(const Json& changes) {
  if (!changes.is_object()) raise_invalid_setting("Config changes must be a JSON object");
  std::lock_guard write_lock(write_mutex_);
  Loaded loaded = load_document();
  remember(loaded);

  std::vector<std::string> unknown;
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (find_setting_field(it.key()) == nullptr) unknown.push_back(it.key());
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    raise_invalid_setting(fmt::format("Unknown config fields: {}", fmt::join(unknown, ", ")));
  }

  SettingValues values = loaded.config.values();
  for (const PatchStep& step : patch_steps()) {
    for (std::string_view name : step.names) {
      const auto it = changes.find(std::string(name));
      if (it == changes.end()) continue;
      const SettingField& field = *find_setting_field(name);
      assign(values, field, convert_patched(step.rule, field, *it, values));
    }
  }
  TessaryConfig changed(std::move(values));
  return save_locked(changed, loaded.extras, loaded.file_keys);
}

Json ConfigStore::public_form() { return load().public_form(environment(), options_.packaged_app); }

std::optional<std::string> ConfigStore::effective_key(std::string_view name) {
  return load().effective_key(name, environment());
}

}  // namespace tessary::settings
