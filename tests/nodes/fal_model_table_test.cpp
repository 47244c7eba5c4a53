// The fal model table against the node declarations built from it: every
// model a fal image or 3D node offers has a route, a price and the capacity
// the table states, and every row a choice run names exists.
#include "providers/fal_model_table.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/value.hpp"
#include "nodes/catalogue.hpp"
#include "nodes/fal_text_to_image.hpp"
#include "providers/fal_extended_models.hpp"
#include "providers/fal_image_arguments.hpp"
#include "providers/gpt_image25.hpp"
#include "providers/provider_models.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

using providers::FalModel;
using providers::FalModelKind;

// The enabled model choices of a node's "model" parameter.
std::vector<std::string> enabled_models(const graph::NodeDefinition& definition) {
  const auto& params = definition.params();
  const auto param = std::find_if(params.begin(), params.end(), [](const auto& p) { return p.name() == "model"; });
  // A gtest ASSERT needs a void function, so this records the failure with EXPECT and the next
  // line returns early; without that return a missing "model" parameter would dereference end().
  EXPECT_NE(param, params.end()) << definition.type_id();
  if (param == params.end()) return {};
  // Disabled choices go into a set by their text, and the result keeps the order in which the node
  // declares its choices.
  std::set<std::string> disabled;
  for (const auto& choice : param->disabled_choices()) disabled.insert(choice.as_text());
  std::vector<std::string> out;
  for (const auto& choice : param->choices()) {
    if (!disabled.contains(choice.as_text())) out.push_back(choice.as_text());
  }
  return out;
}

// The price of one choice: its estimate, or the refusal it answers with.
std::string price_of(const graph::NodeDefinition& definition, const std::string& model) {
  // Only the model is set; resolve_params settles the other parameters before the estimate, so the
  // price is for that resolved set.
  core::Mapping params;
  params.set("model", core::Value(model));
  try {
    return definition.estimate_cost(definition.resolve_params(params)).to_string();
  } catch (const Error& error) {
    // The "refused: " prefix is what the tests look for to tell a refusal from an estimate. An
    // exception that is not an Error passes through and fails the test.
    return std::string("refused: ") + error.what();
  }
}

// The route an image-to-image choice runs through, or empty.
std::string edit_route(const providers::ProviderModels& models, const std::string& choice) {
  // Aliases are resolved first, so "fal-ai/nano-banana-2/edit" is looked up as "nano-banana-2"; an
  // id without an alias passes through unchanged.
  const std::string model = providers::seedream_model_id(providers::fal_runs_as(choice));
  const auto& extended = models.fal_extended->edit_models();
  // The order sets precedence: the extended document, then GPT Image 2.5, then the table. The
  // "extended:" prefix keeps this answer non-empty without reading a route from the document.
  if (std::find(extended.begin(), extended.end(), model) != extended.end()) return "extended:" + model;
  if (models.gpt_image25->is_model(model)) return providers::GptImage25::fal_edit_endpoint(model);
  const FalModel* row = providers::fal_model(model);
  // Empty means either that no row exists or that the row has no image route; the caller treats
  // both as a missing route.
  return row != nullptr ? std::string(row->image_route) : std::string();
}

// The capacities the table and the extended document state, as published.
std::map<std::string, std::string> stated_capacities(const providers::ProviderModels& models) {
  std::map<std::string, std::string> out;
  for (const auto& row : providers::fal_image_editor_reference_capacities(*models.fal_extended)) {
    // An absent count means no limit and becomes "unlimited", while a count of 3 becomes "3". If a
    // model appears twice, the later row wins.
    out[row.model] = row.additional ? std::to_string(*row.additional) : "unlimited";
  }
  return out;
}

TEST(FalModelTable, EveryImageModelChoiceHasARouteAPriceAndItsCapacity) {
  const auto registry = build_registry();
  const providers::ProviderModelsPtr models = test::packaged_provider_models();
  const std::map<std::string, std::string> capacities = stated_capacities(*models);

  // The choices offered on purpose without a working route or price, each
  // with the answer it gives.
  const std::map<std::string, std::string> refused = {
      {"fal-ai/qwen-image-2/edit", "refused: FAL has deprecated Qwen Image 2 Edit."},
      {"recraft-v2", "Unsupported FAL model"},
  };

  for (const char* type : {"skin_fal", "seedream_image_to_image"}) {
    const auto& definition = *registry->get(type);
    for (const std::string& choice : enabled_models(definition)) {
      SCOPED_TRACE(std::string(type) + " " + choice);
      const std::string price = price_of(definition, choice);
      if (const auto it = refused.find(choice); it != refused.end()) {
        // Only the start of the message is compared, so the refusal may go on to say more. The
        // continue skips the route and capacity checks for these choices.
        EXPECT_TRUE(price.starts_with(it->second)) << price;
        continue;
      }
      EXPECT_FALSE(edit_route(*models, choice).empty());
      EXPECT_FALSE(price.starts_with("refused")) << price;
      // A null pointer means the node publishes no capacity for the choice; an entry holding a
      // null value means unlimited.
      const core::Value* published = definition.reference_capacities().find(choice);
      const auto stated = capacities.find(choice);
      // Both sides must state a capacity or neither may. This has to be an ASSERT, because
      // stated->second is read below and would be invalid at end().
      ASSERT_EQ(published != nullptr, stated != capacities.end());
      if (published != nullptr) {
        EXPECT_EQ(published->is_null() ? "unlimited" : std::to_string(published->as_int()), stated->second);
      }
      const FalModel* row = providers::fal_model(choice);
      if (row != nullptr && row->kind == FalModelKind::IMAGE_EDITOR) {
        EXPECT_NE(stated, capacities.end()) << "an image editor states its capacity";
      }
    }
  }

  for (const char* type : {"fal_text_to_image", "seedream_text_to_image"}) {
    const auto& definition = *registry->get(type);
    const auto& extended = models->fal_extended->text_models();
    for (const std::string& choice : enabled_models(definition)) {
      SCOPED_TRACE(std::string(type) + " " + choice);
      const std::string price = price_of(definition, choice);
      // This runs before the refused lookup, so a choice without a route, such as recraft-v2, must
      // still have a price here.
      EXPECT_FALSE(price.starts_with("refused")) << price;
      // Extended text models get the price check alone; the endpoint lookup below is not asked
      // about them.
      if (std::find(extended.begin(), extended.end(), choice) != extended.end()) continue;
      std::string route;
      try {
        route = fal_text_to_image_endpoint(*models, providers::seedream_model_id(choice));
      } catch (const ValueError& error) {
        // The error text stands in for the route, so a refusal and a real endpoint can be compared
        // as strings. That is why the recraft-v2 entry carries no "refused: " prefix.
        route = error.what();
      }
      if (const auto it = refused.find(choice); it != refused.end()) {
        EXPECT_EQ(route, it->second);
      } else {
        EXPECT_FALSE(route.empty());
        // The error text is itself non-empty, so the check above would let an unsupported model
        // through without this one.
        EXPECT_NE(route, "Unsupported FAL model");
      }
    }
  }

  const auto& generate_3d = *registry->get("generate_3d");
  const std::vector<std::string> models_3d = enabled_models(generate_3d);
  // An empty list would let the loop below pass without checking anything.
  EXPECT_FALSE(models_3d.empty());
  for (const std::string& choice : models_3d) {
    SCOPED_TRACE(choice);
    const FalModel* row = providers::fal_model(choice);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, FalModelKind::MODEL_3D);
    EXPECT_FALSE(row->image_route.empty());
    EXPECT_GE(row->max_images, 1u);
    EXPECT_FALSE(price_of(generate_3d, choice).starts_with("refused"));
  }
}

TEST(FalModelTable, RowsAreUniqueAndEveryNamedIdHasItsRow) {
  std::set<std::string_view> ids;
  for (const FalModel& row : providers::fal_models()) {
    // insert reports false in second when the id is already in the set, which is how a duplicate
    // row shows up.
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    if (!row.runs_as.empty()) {
      const FalModel* target = providers::fal_model(row.runs_as);
      ASSERT_NE(target, nullptr) << row.id;
      // Aliases go one step only: the target may not run as another row, so a single lookup
      // reaches the final model.
      EXPECT_TRUE(target->runs_as.empty()) << row.id;
    } else if (row.kind != FalModelKind::FLUX_LORA || row.text_route.empty()) {
      // A row that is not an alias needs at least one route. The exception is a FLUX_LORA row
      // without a text route, which never reaches this check.
      EXPECT_TRUE(!row.image_route.empty() || !row.text_route.empty()) << row.id;
    }
  }
  using providers::FalChoiceRun;
  // The runs are listed by hand, so a new FalChoiceRun value is covered only once it is added
  // here.
  for (const FalChoiceRun run : {FalChoiceRun::NANO_BANANA, FalChoiceRun::NANO_EDIT_SAVED, FalChoiceRun::GPT_IMAGE,
                                 FalChoiceRun::EDIT_SAVED_AND_EDITORS, FalChoiceRun::EDIT_TAIL, FalChoiceRun::TEXT_TAIL,
                                 FalChoiceRun::MODEL_3D}) {
    for (const std::string& id : providers::fal_model_choices(run)) {
      // Recraft V2 is offered for saved graphs; fal has no route for it.
      if (id == "recraft-v2") continue;
      EXPECT_NE(providers::fal_model(id), nullptr) << id;
    }
  }
  for (std::string_view tool : {providers::FAL_SAM3_IMAGE, providers::FAL_BRIA_EXPAND, providers::FAL_FLUX2_OUTPAINT,
                                providers::FAL_VIDEO_UPSCALER, providers::FAL_FILM_INTERPOLATION}) {
    EXPECT_TRUE(providers::fal_tool_route(tool).starts_with(providers::FAL_APP_PREFIX)) << tool;
  }
  // One alias and one unknown id pin down both outcomes: a mapped id is replaced, and an id
  // without a row comes back as given.
  EXPECT_EQ(providers::fal_runs_as("fal-ai/nano-banana-2/edit"), "nano-banana-2");
  EXPECT_EQ(providers::fal_runs_as("unknown"), "unknown");
}

}  // namespace
}  // namespace tessary::nodes
