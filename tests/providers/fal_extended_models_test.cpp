// The extended fal models: model lists merged with the profile models,
// reference capacities, output counts and prices.
#include "providers/fal_extended_models.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::providers {
namespace {

using core::Decimal;
using core::Json;
using test::params_of;

// A contract document with a text model, an edit model and a model that a
// profile replaces, and a profile document with one text and one edit model.
struct Fixture {
  std::shared_ptr<const FalProfiles> profiles = std::make_shared<const FalProfiles>(core::parse_json(R"({"models": {
    "prof-a": {"routes": {"text_to_image": {"input": {"properties": {"prompt": {"type": "string"}}},
      "batch_one": {"task": "text_to_image", "media": {"minimum_images": 0, "maximum_images": 0}}}}},
    "shared": {"routes": {"image_to_image": {"input": {"properties": {"prompt": {"type": "string"}}},
      "batch_one": {"task": "image_to_image", "media": {"minimum_images": 1, "maximum_images": 6}}}}}}})"));
  FalExtendedModels models{core::parse_json(R"({"models": {
    "text-only": {"label": "T", "routes": {"text_to_image": {"endpoint": "e", "input": {"properties": {}}}}},
    "shared": {"label": "S", "routes": {"text_to_image": {"endpoint": "e", "input": {"properties": {}}}}},
    "edit-only": {"label": "E", "routes": {"image_to_image": {"endpoint": "e", "input": {"properties": {}}, "maximum_image_inputs": 4}}}}})"),
                           profiles};
};

TEST(FalExtendedModels, ListsAndCapacities) {
  const Fixture f;
  EXPECT_EQ(f.models.models(), (std::vector<std::string>{"text-only", "shared", "edit-only", "prof-a"}));
  EXPECT_EQ(f.models.profile_models(), (std::vector<std::string>{"prof-a", "shared"}));
  EXPECT_EQ(f.models.text_models(), (std::vector<std::string>{"text-only", "prof-a"}));
  // The profile entry of "shared" replaced its contract entry in place.
  EXPECT_EQ(f.models.edit_models(), (std::vector<std::string>{"shared", "edit-only"}));
  using Capacity = std::pair<std::string, std::int64_t>;
  EXPECT_EQ(f.models.reference_capacities(), (std::vector<Capacity>{{"shared", 5}, {"edit-only", 3}}));
  EXPECT_TRUE(f.models.is_model("prof-a"));
  EXPECT_FALSE(f.models.is_model("nano-banana-2"));

  for (const char* bad : {R"([])", R"({"models": {"x": {"label": "X"}}})",
                          R"({"models": {"x": {"routes": {"image_to_image": {"maximum_image_inputs": 0}}}}})"}) {
    test::expect_error<ValueError>([&] { FalExtendedModels ignored(core::parse_json(bad), f.profiles); },
                                   "fal extended contracts document is malformed");
  }
}

TEST(FalExtendedModels, OutputCountTable) {
  const auto& models = *test::packaged_provider_models()->fal_extended;
  struct Case {
    const char* params;
    std::int64_t count;
  };
  const Case cases[] = {
      {R"({"model": "flux-2-dev", "num_images": 12})", 4},
      {R"({"model": "minimax-image-01", "num_images": 12})", 9},
      {R"({"model": "joyai-image-edit", "num_images": 12})", 1},
      {R"({"model": "flux-2-dev", "num_images": 0})", 1},
      {R"({"model": "flux-2-dev"})", 1},
      {R"({"model": "ideogram-v3", "num_images": 3})", 3},
      {R"({"model": "hunyuan-image-3", "num_images": 3})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(models.output_count(params_of(c.params)), c.count) << c.params;
  test::expect_error<ValueError>(
      [&] { (void)models.output_count(params_of(R"({"model": "ideogram-v3", "num_images": 9})")); },
      "Unsupported output count in the reviewed model settings");
}

TEST(FalExtendedModels, PriceTable) {
  const auto& models = *test::packaged_provider_models()->fal_extended;
  struct Case {
    const char* params;
    FalTask task;
    const char* megapixels;
    const char* usd;
  };
  const FalTask edit = FalTask::IMAGE_TO_IMAGE;
  const FalTask text = FalTask::TEXT_TO_IMAGE;
  const Case cases[] = {
      // 1 x 2 outputs + 2 input units, at 0.011.
      {R"({"model": "flux-2-klein-9b", "fal_image_size": "landscape_4_3", "num_images": 2})", edit, "1.5", "0.044"},
      {R"({"model": "flux-2-klein-9b", "fal_image_size": "landscape_4_3", "num_images": 2})", text, "1.5", "0.012"},
      // The 4B edit adds no input units.
      {R"({"model": "flux-2-klein-4b", "fal_image_size": "square_hd"})", edit, "3", "0.010"},
      {R"({"model": "flux-2-klein-4b", "fal_image_size": "square_hd"})", text, "3", "0.005"},
      // JoyAI prices its output by the rounded-up input whatever the size.
      {R"({"model": "joyai-image-edit", "fal_image_size": "square"})", edit, "2.2", "0.30"},
      {R"({"model": "nano-banana-2.1", "resolution": "2K"})", edit, "2", "0.063"},
      {R"({"model": "nano-banana-2.1", "resolution": "4K", "num_images": 2})", text, "2", "0.268"},
      {R"({"model": "nano-banana-2.1"})", text, "1", "0.040"},
      {R"({"model": "minimax-image-01", "num_images": 5})", text, "1", "0.05"},
      // Custom 2048 x 2048 is 4 units; match_input takes the input.
      {R"({"model": "flux-2-dev", "fal_image_size": "custom", "fal_image_width": 2048, "fal_image_height": 2048})",
       text, "1", "0.048"},
      {R"({"model": "flux-2-dev", "fal_image_size": "match_input"})", edit, "2.5", "0.072"},
      {R"({"model": "omnigen-2", "fal_image_size": "unknown_name"})", text, "1", "0.15"},
      {R"({"model": "flux-2-klein-4b-base", "fal_image_size": "portrait_16_9", "num_images": 4})", text, "1", "0.036"},
      {R"({"model": "flux-2-klein-9b-base"})", edit, "0.1", "0.022"},
      {R"({"model": "ideogram-v3", "rendering_speed": "QUALITY"})", text, "1", "0.09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models.estimate_cost(params_of(c.params), c.task, Decimal::parse(c.megapixels)), Decimal::parse(c.usd))
        << c.params;
  }
  EXPECT_THROW((void)models.estimate_cost(params_of(R"({"model": "nano-banana-2.1", "resolution": "0.5K"})"), text),
               KeyError);
  EXPECT_THROW((void)models.estimate_cost(params_of(R"({"model": "not-contracted"})"), text), KeyError);
}

}  // namespace
}  // namespace tessary::providers
