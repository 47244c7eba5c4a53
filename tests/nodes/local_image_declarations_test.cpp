// The declarations of the local image nodes as the catalogue registers them:
// their relative order, the Upscale model menu and its defaults, and the
// bounds validation holds them to.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/value_json.hpp"
#include "nodes/catalogue.hpp"
#include "nodes/upscale_node.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

using core::Json;

std::vector<std::string> texts(const core::List& values) {
  std::vector<std::string> out;
  for (const core::Value& value : values) out.push_back(value.as_text());
  return out;
}

const graph::ParamSchema& model_param(const graph::NodeRegistry& registry) {
  return *registry.find("upscale")->find_param("model");
}

// Finds installed models in a folder the test names, as an installation
// would.
class FolderModels final : public models::UnavailableLocalImageModels {
 public:
  explicit FolderModels(std::filesystem::path folder) : folder_(std::move(folder)) {}

 protected:
  models::UpscaylLocation find_upscayl_impl() const override { return {.engine = "/bin/true", .models_dir = folder_}; }

 private:
  std::filesystem::path folder_;
};

TEST(LocalImageDeclarations, SixteenTypesInTheirRelativeOrder) {
  const std::vector<std::string> wanted = {
      "crop",          "depth_extractor", "outline_extractor", "sectional_mask", "resize_limit",
      "scale_stretch", "color_match",     "color_correction",  "curves",         "levels",
      "exposure",      "color_balance",   "selective_color",   "solid_color",    "upscale",
      "skin"};
  std::vector<std::string> seen;
  for (const std::string& id : built_in_type_ids()) {
    if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) seen.push_back(id);
  }
  EXPECT_EQ(seen, wanted);
  const auto registry = build_registry();
  EXPECT_TRUE(registry->find("skin")->fields().palette_hidden);
  EXPECT_EQ(registry->find("upscale")->fields().required_capabilities, std::vector<std::string>{"upscayl"});
  for (const char* id : {"depth_extractor", "outline_extractor", "sectional_mask", "skin"}) {
    EXPECT_TRUE(registry->find(id)->fields().required_capabilities.empty()) << id;
  }
}

TEST(LocalImageDeclarations, MaskNodeFlagsAndPorts) {
  const auto registry = build_registry();
  const struct {
    const char* id;
    const char* version;
    bool targeted_auto_export;
  } cases[] = {{"depth_extractor", "3", false}, {"outline_extractor", "2", false}, {"sectional_mask", "8", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const graph::NodeDefinition& definition = *registry->find(c.id);
    EXPECT_EQ(definition.category(), "Mask");
    EXPECT_EQ(definition.version(), c.version);
    EXPECT_TRUE(definition.slow());
    EXPECT_TRUE(definition.fields().reactive);
    EXPECT_EQ(definition.fields().targeted_auto_export, c.targeted_auto_export);
  }
  const auto& outputs = registry->find("sectional_mask")->outputs();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].name(), "transparent");
  EXPECT_EQ(outputs[1].name(), "image");
  EXPECT_EQ(registry->find("sectional_mask")->fields().preview_output, "image");
  EXPECT_TRUE(registry->find("outline_extractor")->inputs()[0].accepts_many());
  EXPECT_FALSE(registry->find("depth_extractor")->inputs()[0].map_many());
}

TEST(LocalImageDeclarations, UpscaleMenuWithoutInstalledModels) {
  const auto registry = build_registry({.upscale_models = std::vector<std::string>{}});
  const graph::ParamSchema& model = model_param(*registry);
  const std::vector<std::string> builtin = {"digital-art-4x", "high-fidelity-4x", "upscayl-lite-4x",
                                            "upscayl-standard-4x"};
  EXPECT_EQ(texts(model.choices()), builtin);
  EXPECT_EQ(texts(model.disabled_choices()), builtin);
  EXPECT_EQ(model.default_value()->as_text(), "upscayl-lite-4x");
  // A disabled choice is still a valid value.
  const core::Mapping resolved = registry->find("upscale")->resolve_params(
      core::value_from_json(Json{{"model", "digital-art-4x"}, {"scale", "4"}}).as_mapping());
  EXPECT_EQ(resolved.find("model")->as_text(), "digital-art-4x");
}

TEST(LocalImageDeclarations, UpscaleMenuRules) {
  const struct {
    const char* name;
    std::vector<std::string> installed;
    std::optional<std::string> preferred;
    std::vector<std::string> choices;
    std::vector<std::string> disabled;
    std::string default_model;
  } cases[] = {
      {"built-in name installed keeps its place",
       {"custom-2x", "high-fidelity-4x"},
       std::nullopt,
       {"digital-art-4x", "high-fidelity-4x", "upscayl-lite-4x", "upscayl-standard-4x", "custom-2x"},
       {"digital-art-4x", "upscayl-lite-4x", "upscayl-standard-4x"},
       "custom-2x"},
      {"removed families are left out",
       {"4x-UltraSharp", "remacri_4x", "my_upscayl_lite_x2"},
       std::nullopt,
       {"digital-art-4x", "high-fidelity-4x", "upscayl-lite-4x", "upscayl-standard-4x", "my_upscayl_lite_x2"},
       {"digital-art-4x", "high-fidelity-4x", "upscayl-lite-4x", "upscayl-standard-4x"},
       "my_upscayl_lite_x2"},
      {"a preferred default outside the choices is ignored",
       {"custom-2x", "upscayl-lite-4x"},
       std::string("absent-4x"),
       {"digital-art-4x", "high-fidelity-4x", "upscayl-lite-4x", "upscayl-standard-4x", "custom-2x"},
       {"digital-art-4x", "high-fidelity-4x", "upscayl-standard-4x"},
       "upscayl-lite-4x"},
      {"a preferred default among the choices wins, even disabled",
       {"custom-2x"},
       std::string("digital-art-4x"),
       {"digital-art-4x", "high-fidelity-4x", "upscayl-lite-4x", "upscayl-standard-4x", "custom-2x"},
       {"digital-art-4x", "high-fidelity-4x", "upscayl-lite-4x", "upscayl-standard-4x"},
       "digital-art-4x"},
      {"a name given twice is listed once",
       {"custom-2x", "custom-2x"},
       std::nullopt,
       {"digital-art-4x", "high-fidelity-4x", "upscayl-lite-4x", "upscayl-standard-4x", "custom-2x"},
       {"digital-art-4x", "high-fidelity-4x", "upscayl-lite-4x", "upscayl-standard-4x"},
       "custom-2x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto registry = build_registry({.upscale_models = c.installed, .upscale_default = c.preferred});
    const graph::ParamSchema& model = model_param(*registry);
    EXPECT_EQ(texts(model.choices()), c.choices);
    EXPECT_EQ(texts(model.disabled_choices()), c.disabled);
    EXPECT_EQ(model.default_value()->as_text(), c.default_model);
  }
}

TEST(LocalImageDeclarations, WithoutAListTheInstallationIsLookedUp) {
  test::TempDir folder("upscale-models");
  for (const char* name : {"zeta-4x", "alpha-4x", "4x-UltraMix"}) {
    test::spit(folder / (std::string(name) + ".param"), "p");
    test::spit(folder / (std::string(name) + ".bin"), "b");
  }
  test::spit(folder / "half.param", "p");  // no weights: not installed
  const auto registry = build_registry({.local_models = std::make_shared<FolderModels>(folder.path())});
  const graph::ParamSchema& model = model_param(*registry);
  EXPECT_EQ(texts(model.choices()), (std::vector<std::string>{"digital-art-4x", "high-fidelity-4x", "upscayl-lite-4x",
                                                              "upscayl-standard-4x", "alpha-4x", "zeta-4x"}));
  EXPECT_EQ(model.default_value()->as_text(), "alpha-4x");
  // The unavailable models find nothing.
  EXPECT_EQ(texts(model_param(*build_registry()).disabled_choices()).size(), 4u);
}

TEST(LocalImageDeclarations, ValidationHoldsTheBounds) {
  const auto registry = build_registry();
  const struct {
    const char* type_id;
    Json params;
    const char* fragment;
  } cases[] = {
      {"outline_extractor", {{"canny_low", 256}}, "above its maximum"},
      {"outline_extractor", {{"canny_high", -1}}, "below its minimum"},
      {"sectional_mask", {{"feather", 24.5}}, "above its maximum"},
      {"sectional_mask", {{"selection_threshold", 0.0}}, "below its minimum"},
      {"skin", {{"mask_grow", 42}}, "above its maximum"},
      {"skin", {{"amount", -0.1}}, "below its minimum"},
      {"upscale", {{"scale", 4}}, ""},
      {"depth_extractor", {{"resolution", 1036}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type_id) + " " + c.params.dump());
    const auto outcome = test::outcome_of(
        [&] { registry->find(c.type_id)->resolve_params(core::value_from_json(c.params).as_mapping()); });
    EXPECT_FALSE(outcome.kind.empty());
    EXPECT_NE(outcome.message.find(c.fragment), std::string::npos) << outcome.message;
  }
}

}  // namespace
}  // namespace tessary::nodes
