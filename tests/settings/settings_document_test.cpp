#include "settings/settings_document.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace tessary::settings {
namespace {

using core::Decimal;

const std::string MASKED = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The message of the SettingsError that applying `change` raises ("" when none).
std::string refusal(const std::function<void(SettingValues&)>& change) {
  return test::message_of<SettingsError>([&] { TessaryConfig().with_changes(change); });
}

TEST(TessaryConfig, FactorySettings) {
  const TessaryConfig config;
  EXPECT_EQ(config->default_output_dir, default_export_directory());
  EXPECT_EQ(config->budget_ceiling, Decimal::parse("5"));
  EXPECT_EQ(config->minimum_spend_threshold, Decimal::parse("0.1"));
  EXPECT_EQ(config->kiv_credit_budget_ceiling, 500);
  EXPECT_EQ(config->kiv_credit_minimum_spend_threshold, 20);
  EXPECT_EQ(config->provider_item_concurrency, 4);
  EXPECT_EQ(config->wire_style, "elbow");
  EXPECT_EQ(config->imported_export_destination_policy, "reset_external");
  EXPECT_EQ(config->skin_default_engine, "skin_fal");
  EXPECT_FALSE(config->inline_node_settings_enabled);
  EXPECT_EQ(config->node_sound_cues.get(),
            Json::parse(R"({"node":true,"move":true,"click":true,"connect":true,"result":true,"group":true})"));
  EXPECT_FALSE(config->openai_api_key.has_value());
  EXPECT_EQ(config->beta_terms_accepted_at, "");
}

TEST(TessaryConfig, FieldTableCoversEverySettingOnce) {
  std::set<std::string_view> names;
  for (const auto& field : setting_fields()) {
    EXPECT_TRUE(names.insert(field.name).second) << field.name;
    EXPECT_EQ(find_setting_field(field.name), &field);
  }
  EXPECT_EQ(names.size(), 111u);
  EXPECT_EQ(find_setting_field("packaged_app"), nullptr);
  // Every setting reaches the persisted form under its own name.
  const Json persisted = TessaryConfig().persisted(true);
  EXPECT_EQ(persisted.size(), 111u);
  for (const auto& field : setting_fields()) EXPECT_TRUE(persisted.contains(field.name)) << field.name;
}

TEST(TessaryConfig, PublicFormWithoutKeys) {
  const Json view = TessaryConfig().public_form(Environment{}, /*packaged_app=*/false);
  for (std::string_view name : PROVIDER_SECRET_FIELDS) {
    const std::string key(name);
    EXPECT_FALSE(view.contains(key));
    EXPECT_EQ(view[key + "_configured"], false);
    EXPECT_EQ(view[key + "_masked"], "");
    EXPECT_EQ(view[key + "_source"], "none");
  }
  EXPECT_EQ(view["current_onboarding_version"], 1);
  EXPECT_EQ(view["current_beta_terms_version"], 3);
  EXPECT_EQ(view["packaged_app"], false);
  EXPECT_EQ(view["upscayl_binary"], nullptr);
  EXPECT_TRUE(view["budget_ceiling"].is_number_float());
  EXPECT_EQ(view["budget_ceiling"].get<double>(), 5.0);
  // Skin-engine switches come last.
  auto it = view.end();
  for (std::string_view name : {"skin_engine_krea", "skin_engine_gemini", "skin_engine_fal", "skin_engine_openai"}) {
    --it;
    EXPECT_EQ(it.key(), name);
  }
  // Every setting but the keys, plus 3 fixed fields and 3 per key.
  EXPECT_EQ(view.size(), 111u - 8u + 3u + 24u);
}

TEST(TessaryConfig, KeySourcesAndEffectiveKeys) {
  const TessaryConfig config = TessaryConfig().with_changes([](SettingValues& v) {
    v.openai_api_key = "sk-settings";
    v.fal_api_key = "   ";  // blank: becomes absent
    v.gemini_api_key = "";
  });
  EXPECT_FALSE(config->fal_api_key.has_value());
  EXPECT_FALSE(config->gemini_api_key.has_value());

  const Environment environment = {
      {"OPENAI_API_KEY", "sk-environment"},
      {"FAL_KEY", "  fal-from-env \n"},
      {"GEMINI_API_KEY", ""},
      {"ARK_API_KEY", " \t "},
  };
  struct Case {
    std::string_view name;
    std::optional<std::string> key;
    std::string source;
  };
  const Case cases[] = {
      {"openai_api_key", "sk-settings", "settings"}, {"fal_api_key", "fal-from-env", "environment"},
      {"gemini_api_key", std::nullopt, "none"},      {"byteplus_api_key", std::nullopt, "none"},
      {"krea_api_key", std::nullopt, "none"},
  };
  const Json view = config.public_form(environment, true);
  EXPECT_EQ(view["packaged_app"], true);
  for (const auto& c : cases) {
    const std::string name(c.name);
    EXPECT_EQ(config.effective_key(c.name, environment), c.key) << name;
    EXPECT_EQ(view[name + "_source"], c.source) << name;
    EXPECT_EQ(view[name + "_configured"], c.key.has_value()) << name;
    EXPECT_EQ(view[name + "_masked"], c.key ? MASKED : "") << name;
  }
  EXPECT_THROW(config.effective_key("wire_style", environment), SettingsError);
  // The view never carries a key value.
  const std::string text = core::to_compact_json(view);
  EXPECT_EQ(text.find("sk-settings"), std::string::npos);
  EXPECT_EQ(text.find("fal-from-env"), std::string::npos);
}

TEST(TessaryConfig, PersistedForm) {
  const TessaryConfig config = TessaryConfig().with_changes([](SettingValues& v) { v.krea_api_key = "k"; });
  const Json with_keys = config.persisted(true);
  EXPECT_EQ(with_keys["krea_api_key"], "k");
  EXPECT_EQ(with_keys["openai_api_key"], nullptr);
  const Json without = config.persisted(false);
  for (std::string_view name : PROVIDER_SECRET_FIELDS) EXPECT_FALSE(without.contains(name));
  EXPECT_EQ(without.size(), 103u);
  EXPECT_FALSE(without.contains("packaged_app"));
  EXPECT_FALSE(without.contains("krea_api_key_source"));
  EXPECT_EQ(without["skin_engine_fal"], true);
  EXPECT_TRUE(without["spending_daily_target_usd"].is_number_float());
  EXPECT_TRUE(without["loading_ball_size"].is_number_integer());
}

TEST(TessaryConfig, DebugTextLeavesKeysOut) {
  const TessaryConfig config = TessaryConfig().with_changes([](SettingValues& v) {
    v.anthropic_api_key = "sk-ant-secret";
    v.wire_style = "curve";
  });
  const std::string text = config.debug_text();
  EXPECT_EQ(text.find("sk-ant-secret"), std::string::npos);
  EXPECT_EQ(text.find("anthropic_api_key"), std::string::npos);
  EXPECT_NE(text.find("wire_style=\"curve\""), std::string::npos);
}

TEST(TessaryConfig, ConstructionChecks) {
  using Change = std::function<void(SettingValues&)>;
  struct Case {
    Change change;
    std::string message;
  };
  const Case cases[] = {
      {[](SettingValues& v) { v.default_output_dir = " \u3000"; }, "Default output directory is required"},
      {[](SettingValues& v) { v.budget_ceiling = Decimal(0); }, "Budget ceiling must be greater than zero"},
      {[](SettingValues& v) { v.minimum_spend_threshold = Decimal::parse("-0.01"); },
       "Minimum spend threshold must be zero or greater"},
      {[](SettingValues& v) { v.kiv_credit_budget_ceiling = 0; },
       "Kiv credit budget ceiling must be at least one credit"},
      {[](SettingValues& v) { v.kiv_credit_minimum_spend_threshold = -1; },
       "kiv_credit_minimum_spend_threshold must be a nonnegative integer"},
      {[](SettingValues& v) { v.spending_monthly_target_usd = Decimal(-1); },
       "spending_monthly_target_usd must be zero or greater"},
      {[](SettingValues& v) { v.thumbnail_max_height = 2049; },
       "thumbnail_max_height must be an integer from 32 to 2048"},
      {[](SettingValues& v) { v.loading_ball_size = 5; }, "loading_ball_size must be an integer from 6 to 32"},
      {[](SettingValues& v) { v.loading_ball_speed = 4.01; }, "loading_ball_speed must be from 0.25 to 4.0"},
      {[](SettingValues& v) { v.node_sound_volume = std::nan(""); }, "node_sound_volume must be from 0 to 1"},
      {[](SettingValues& v) { v.ui_scale_percent = 201; }, "ui_scale_percent must be an integer from 50 to 200"},
      {[](SettingValues& v) { v.provider_item_concurrency = 0; },
       "provider_item_concurrency must be an integer from 1 to 8"},
      {[](SettingValues& v) { v.noodle_thickness = 11; }, "noodle_thickness must be an integer from 1 to 10"},
      {[](SettingValues& v) { v.wire_style = "straight"; }, "wire_style must be curve or elbow"},
      {[](SettingValues& v) { v.unselected_noodle_opacity_percent = -1; },
       "unselected_noodle_opacity_percent must be an integer from 0 to 100"},
      {[](SettingValues& v) { v.price_third_decimal_mode = "Show"; },
       "price_third_decimal_mode must be show, dim or hide"},
      {[](SettingValues& v) { v.inline_node_settings_workspace_max_height = 1001; },
       "inline_node_settings_workspace_max_height must be an integer from 240 to 1000"},
      {[](SettingValues& v) { v.inline_node_settings_direction = "up"; },
       "inline_node_settings_direction must be left, bottom, right, or top"},
      {[](SettingValues& v) {
         v.node_sound_cues = Json{{"node", true}, {"beep", true}};
       },
       "node_sound_cues must contain supported boolean cue values"},
      {[](SettingValues& v) {
         v.node_sound_cues = Json{{"node", 1}};
       },
       "node_sound_cues must contain supported boolean cue values"},
      {[](SettingValues& v) { v.node_sound_cues = Json::array(); },
       "node_sound_cues must contain supported boolean cue values"},
      {[](SettingValues& v) { v.auto_arrange_edge_spacing = 601; },
       "auto_arrange_edge_spacing must be an integer from 0 to 600"},
      {[](SettingValues& v) { v.keyboard_shortcuts = Json::array(); }, "keyboard_shortcuts must be an object"},
      {[](SettingValues& v) { v.key_capture_mode = "some"; }, "key_capture_mode must be all_keys or shortcuts_only"},
      {[](SettingValues& v) { v.navigation_preset = "mouse"; }, "Unknown navigation preset"},
      {[](SettingValues& v) { v.image_to_image_default_provider = "midjourney"; },
       "Unknown Image to Image default provider"},
      {[](SettingValues& v) { v.text_to_image_default_provider = "local"; }, "Unknown Text to Image default provider"},
      {[](SettingValues& v) { v.image_to_video_default_provider = "openai"; },
       "Unknown Image to Video default provider"},
      {[](SettingValues& v) { v.navigation_wheel_mode = "scroll"; },
       "navigation_wheel_mode must be smart, zoom, or pan"},
      {[](SettingValues& v) { v.key_capture_font = "serif"; }, "key_capture_font must be kiv_sans, editorial, or mono"},
      {[](SettingValues& v) { v.key_capture_vanish_ms = 399; },
       "key_capture_vanish_ms must be an integer from 400 to 8000"},
      {[](SettingValues& v) { v.key_capture_position_y = -0.1; }, "key_capture_position_y must be from 0 to 1"},
      {[](SettingValues& v) { v.key_capture_opacity = std::numeric_limits<double>::infinity(); },
       "key_capture_opacity must be from 0 to 1"},
      {[](SettingValues& v) { v.key_capture_color = "#ecc20"; }, "key_capture_color must be a six-digit hex color"},
      {[](SettingValues& v) { v.key_capture_color = "ecc2000"; }, "key_capture_color must be a six-digit hex color"},
      {[](SettingValues& v) { v.theme_collection = Json::array(); }, "theme_collection must be an object"},
      {[](SettingValues& v) {
         v.theme_collection = Json{{"x", std::nan("")}};
       },
       "theme_collection must contain JSON values"},
      {[](SettingValues& v) {
         v.spending_price_map = Json::parse(R"({"version": 2, "presetId": "aurora", "lowUsd": 1, "middleUsd": 1,
           "highUsd": 2, "alertUsd": 3, "lowColor": "#000000", "middleColor": "#000000", "highColor": "#000000",
           "alertColor": "#000000"})");
       },
       "Spending price map thresholds must be strictly ordered"},
      {[](SettingValues& v) {
         v.spending_credit_price_map = Json{{"version", 1}};
       },
       "Spending credit price map has an unsupported schema"},
      {[](SettingValues& v) { v.imported_export_destination_policy = "keep"; },
       "Unknown imported workflow export-destination policy"},
      {[](SettingValues& v) {
         v.keyboard_shortcuts = Json{{"run", Json::array({""})}};
       },
       "keyboard_shortcuts must contain string bindings or lists of string bindings"},
      {[](SettingValues& v) {
         v.keyboard_shortcuts = Json{{"", "x"}};
       },
       "keyboard_shortcuts must contain string bindings or lists of string bindings"},
      {[](SettingValues& v) {
         v.keyboard_shortcuts = Json{{"run", 5}};
       },
       "keyboard_shortcuts must contain string bindings or lists of string bindings"},
      {[](SettingValues& v) {
         v.keyboard_shortcuts = Json{{"run", std::string("\xC0\x80")}};
       },
       "keyboard_shortcuts must contain JSON values"},
      {[](SettingValues& v) { v.skin_default_engine = "skin_sdxl"; }, "Unknown default Skin engine"},
      {[](SettingValues& v) { v.onboarding_version_completed = -1; },
       "onboarding_version_completed must be a nonnegative integer"},
      {[](SettingValues& v) { v.beta_terms_version_accepted = -2; },
       "beta_terms_version_accepted must be a nonnegative integer"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(refusal(cases[i].change), cases[i].message) << "case " << i;
  }
}

TEST(TessaryConfig, FirstFailingCheckWins) {
  EXPECT_EQ(refusal([](SettingValues& v) {
              v.beta_terms_version_accepted = -1;
              v.wire_style = "x";
              v.budget_ceiling = Decimal(-1);
            }),
            "Budget ceiling must be greater than zero");
}

TEST(TessaryConfig, AcceptedEdgeValues) {
  const Json theme_at_limit = [] {
    const std::size_t frame = std::string(R"({"t": ""})").size();
    return Json{{"t", std::string(THEME_COLLECTION_MAX_BYTES - frame, 'a')}};
  }();
  const TessaryConfig config = TessaryConfig().with_changes([&](SettingValues& v) {
    v.image_to_image_default_provider = "local";
    v.key_capture_color = "#ECC200";
    v.keyboard_shortcuts = Json{{"a", ""}, {"b", Json::array()}, {"c", Json::array({"x", "x"})}};
    v.theme_collection = theme_at_limit;
    v.loading_ball_speed = 0.25;
    v.node_sound_volume = 1.0;
    v.node_sound_cues = Json{{"click", false}};
    v.minimum_spend_threshold = Decimal(0);
    v.upscayl_binary = "  ";
    v.upscayl_models_dir = " /models ";
  });
  EXPECT_EQ(config->key_capture_color, "#ECC200");
  EXPECT_FALSE(config->upscayl_binary.has_value());
  EXPECT_EQ(config->upscayl_models_dir, " /models ");  // only blank texts change
  EXPECT_EQ(refusal([&](SettingValues& v) {
              Json over = theme_at_limit;
              over["t"] = over["t"].get<std::string>() + "a";
              v.theme_collection = over;
            }),
            "theme_collection must stay below 96 KiB");
}

TEST(TessaryConfig, RecordsAreIndependentValues) {
  const TessaryConfig original;
  const TessaryConfig changed = original.with_changes([](SettingValues& v) {
    v.theme_collection = Json{{"dark", true}};
    v.budget_ceiling = Decimal::parse("2.5");
  });
  EXPECT_EQ(original->theme_collection.get(), Json::object());
  EXPECT_EQ(changed->theme_collection.get(), Json({{"dark", true}}));
  // Forms hand out copies.
  Json persisted = changed.persisted();
  persisted["theme_collection"]["dark"] = false;
  EXPECT_EQ(changed->theme_collection.get(), Json({{"dark", true}}));
  EXPECT_EQ(changed.persisted()["budget_ceiling"].get<double>(), 2.5);
}

TEST(ProviderKeys, EnvironmentVariables) {
  EXPECT_EQ(provider_key_environment_variable("fal_api_key"), "FAL_KEY");
  EXPECT_EQ(provider_key_environment_variable("byteplus_api_key"), "ARK_API_KEY");
  EXPECT_EQ(provider_key_environment_variable("magnific_api_key"), "MAGNIFIC_API_KEY");
  EXPECT_EQ(provider_key_environment_variable("wire_style"), "");
  for (std::string_view name : PROVIDER_SECRET_FIELDS) {
    EXPECT_TRUE(is_provider_secret_field(name));
    EXPECT_FALSE(provider_key_environment_variable(name).empty());
  }
}

}  // namespace
}  // namespace tessary::settings
