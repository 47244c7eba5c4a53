#include "nodes/kiv_enhance.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "nodes/catalogue.hpp"
#include "storage/interface_contracts.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

using core::Json;
using core::Value;
using test::params_of;

const EnhanceRecipes RECIPES{
    {"img-a", "image", "image a"}, {"img-b", "image", "image b"}, {"vid-a", "video", "video a"}};

TEST(KivEnhance, RecipeOperationTable) {
  const struct {
    const char* name;
    Json params;
    std::optional<std::string> connected;
    std::string enhanced;
  } cases[] = {
      {"additions appended",
       {{"text", "a cat"}, {"additions", "cinematic light"}},
       std::nullopt,
       "a cat\n\ncinematic light"},
      {"connected text wins", {{"text", "ignored"}, {"additions", "x"}}, "a dog", "a dog\n\nx"},
      {"blank original unchanged", {{"text", "   "}, {"additions", "x"}}, std::nullopt, "   "},
      {"blank additions", {{"text", "a"}, {"additions", "  \n"}}, std::nullopt, "a"},
      {"bypass", {{"text", "a"}, {"additions", "x"}, {"bypass", true}}, std::nullopt, "a"},
      {"bypass must be exactly true", {{"text", "a"}, {"additions", "x"}, {"bypass", 1}}, std::nullopt, "a\n\nx"},
      {"no additions: the preset of the mode", {{"text", "a"}, {"preset", "img-b"}}, std::nullopt, "a\n\nimage b"},
      {"preset of the other mode: the mode's first",
       {{"text", "a"}, {"mode", "video"}, {"preset", "img-b"}},
       std::nullopt,
       "a\n\nvideo a"},
      {"unknown mode counts as image", {{"text", "a"}, {"mode", "audio"}}, std::nullopt, "a\n\nimage a"},
      {"nothing trimmed", {{"text", " a "}, {"additions", " x "}}, std::nullopt, " a \n\n x "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enhance_prompt(params_of(c.params), RECIPES, c.connected), c.enhanced);
  }
  const EnhanceRecipes image_only{{"img", "image", "x"}};
  EXPECT_EQ(test::outcome_of([&] {
              enhance_prompt(params_of({{"text", "a"}, {"mode", "video"}}), image_only);
            }).message,
            "Kiv Enhance has no recipe for video prompts");
}

TEST(KivEnhance, TheHandlerAlwaysAppliesTheDirection) {
  test::TempDir dir{"enhance"};
  auto recipes = std::make_shared<const EnhanceRecipes>(RECIPES);
  const auto definition = enhance_definition(recipes);
  EXPECT_EQ(definition->find_param("preset")->default_value(), Value("img-a"));
  EXPECT_EQ(definition->find_param("additions")->default_value(), Value("image a"));
  EXPECT_EQ(definition->find_param("preset")->choices().size(), 3u);
  executor::NodeContext context(executor::NodeContext::Setup{.item = {.node_id = "k", .index = 0, .count = 1}});
  core::Mapping inputs;
  inputs.set("prompt", Value("a cat"));
  const Value out = definition->handler()(context, definition->resolve_params(params_of({{"bypass", true}})), inputs);
  EXPECT_EQ(out.as_mapping().find("text")->as_text(), "a cat\n\nimage a");
  EXPECT_EQ(out.as_mapping().find("original")->as_text(), "a cat");
}

TEST(KivEnhance, ThePackagedRecipesHaveBothModes) {
  const auto recipes = load_enhance_recipes(storage::interface_data_folder());
  ASSERT_FALSE(recipes->empty());
  bool image = false;
  bool video = false;
  for (const auto& recipe : *recipes) {
    image = image || recipe.mode == "image";
    video = video || recipe.mode == "video";
  }
  EXPECT_TRUE(image && video);
}

TEST(KivEnhance, BrokenRecipeDocumentsStopTheCatalogue) {
  test::TempDir dir{"recipes"};
  const struct {
    const char* name;
    const char* text;
    const char* kind;
  } cases[] = {
      {"missing", nullptr, "RuntimeError"},
      {"malformed", "{", "RuntimeError"},
      {"no list", R"({"presets": {}})", "RuntimeError"},
      {"empty", R"({"presets": []})", "ValueError"},
      {"bad mode", R"({"presets": [{"id": "a", "mode": "audio", "text": "x"}]})", "RuntimeError"},
      {"missing text", R"({"presets": [{"id": "a", "mode": "image"}]})", "RuntimeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir.path() / c.name;
    std::filesystem::create_directories(folder);
    if (c.text != nullptr) test::spit(folder / ENHANCE_PRESETS_FILE, c.text);
    EXPECT_EQ(test::outcome_of([&] { load_enhance_recipes(folder); }).kind, c.kind);
  }
}

}  // namespace
}  // namespace tessary::nodes
