// The cloud image node declarations built from small fixture documents
// (model lists, families, reference capacities, the profile widening), the
// refusal of a broken provider document, the BytePlus Seedream variants, and
// a paid run that reaches a provider stand-in.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "image_io/image_result.hpp"
#include "nodes/catalogue.hpp"
#include "nodes/cloud_image_tools.hpp"
#include "nodes/direct_image_nodes.hpp"
#include "nodes/fal_image_nodes.hpp"
#include "nodes/magnific_upscale_node.hpp"
#include "support/executor_test_support.hpp"
#include "support/graph_run_support.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Value;
using test::params_of;

// A copy of the packaged interface data folder whose fal documents are
// replaced by small fixtures.
class FixtureContracts {
 public:
  FixtureContracts() {
    const fs::path web = fs::path(tessary::test::source_root()) / "web";
    for (const auto& entry : fs::directory_iterator(web))
      fs::copy_file(entry.path(), folder() / entry.path().filename());
    write(providers::FAL_PROFILES_FILE, R"({"models": {
      "zeta-one": {"label": "Zeta", "routes": {
        "image_to_image": {"endpoint": "fal-ai/zeta/edit",
          "input": {"properties": {"prompt": {"type": "string"}, "image_urls": {"type": "array"},
            "zeta_level": {"type": "integer", "minimum": 0, "maximum": 7, "default": 3},
            "output_format": {"type": "string", "enum": ["png", "avif"]},
            "num_images": {"type": "integer", "minimum": 1, "maximum": 12, "default": 1},
            "seed": {"type": "integer", "minimum": 0, "maximum": 99}}},
          "batch_one": {"task": "image_to_image", "operation_id": "fal_zeta_v1", "operation_schema_version": 1,
            "defaults": {}, "constants": {}, "private_fields": ["prompt", "image_urls"], "auxiliary_settings": {},
            "media": {"minimum_images": 1, "maximum_images": 7, "content_types": ["image/png"]},
            "media_bindings": [{"mode": "list", "field": "image_urls"}],
            "billing": {"kind": "output_quality_tier", "setting": "zeta_level", "tiers": [0, 1, 2, 3, 4, 5, 6, 7],
                        "nano_usd_per_output": [1, 2, 3, 4000000, 5, 6, 7, 8]}}}}},
      "omega-two": {"label": "Omega", "routes": {
        "text_to_image": {"endpoint": "fal-ai/omega",
          "input": {"properties": {"prompt": {"type": "string"}, "omega_mode": {"type": "string", "enum": ["a", "b"], "default": "b"}}},
          "batch_one": {"task": "text_to_image", "operation_id": "fal_omega_v1", "operation_schema_version": 1,
            "defaults": {}, "constants": {}, "private_fields": ["prompt"], "auxiliary_settings": {},
            "media": {"minimum_images": 0, "maximum_images": 0, "content_types": ["image/png"]}, "media_bindings": [],
            "billing": {"kind": "output_quality_tier", "setting": "omega_mode", "tiers": ["a", "b"], "nano_usd_per_output": [1, 2]}}}}}}})");
    write(providers::FAL_EXTENDED_CONTRACTS_FILE, R"({"models": {
      "flux-2-dev": {"label": "FLUX.2 Dev", "routes": {
        "text_to_image": {"endpoint": "fal-ai/flux-2", "input": {"properties": {"prompt": {"type": "string"}}}},
        "image_to_image": {"endpoint": "fal-ai/flux-2/edit", "input": {"properties": {"prompt": {"type": "string"}}},
                           "maximum_image_inputs": 3}}},
      "minimax-image-01": {"label": "MiniMax", "routes": {
        "text_to_image": {"endpoint": "fal-ai/minimax", "input": {"properties": {"prompt": {"type": "string"}}}}}}}})");
  }

  void write(std::string_view name, std::string_view text) const {
    std::ofstream out(folder() / std::string(name), std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::path folder() const { return dir.path(); }

  test::TempDir dir{"fixture-contracts"};
};

const graph::ParamSchema& param(const graph::NodeDefinition& definition, std::string_view name) {
  const graph::ParamSchema* found = definition.find_param(name);
  if (found == nullptr) throw KeyError(std::string(name));
  return *found;
}

core::List texts(std::initializer_list<const char*> items) {
  core::List out;
  for (const char* item : items) out.emplace_back(item);
  return out;
}

TEST(CloudImageNodes, ListsFamiliesCapacitiesAndWideningFollowTheDocuments) {
  const FixtureContracts fixture;
  storage::PackagedContracts contracts(fixture.folder());
  const auto registry = build_registry({.contracts = &contracts});

  const auto skin = registry->get("skin_fal");
  const core::List& models = param(*skin, "model").choices();
  // Extended edit models first: the contract model, then the profile model.
  EXPECT_EQ(core::List(models.begin(), models.begin() + 3), texts({"flux-2-dev", "zeta-one", "nano-banana-2"}));
  // The listed families, then those of every profile model (text models first).
  const core::List& families = param(*skin, "model_family").choices();
  EXPECT_EQ(core::List(families.end() - 2, families.end()), texts({"omega", "zeta"}));
  EXPECT_EQ(families.size(), 13u);
  EXPECT_EQ(skin->reference_capacities().at("flux-2-dev"), Value(2));
  EXPECT_EQ(skin->reference_capacities().at("zeta-one"), Value(6));
  EXPECT_EQ(skin->reference_capacities().at("fal-ai/firered-image-edit"), Value());
  EXPECT_EQ(skin->reference_capacities().at("seedream-v5-lite"), Value(9));
  // The widening: a new field appended, an existing select gaining choices,
  // an existing integer widened, its default and label untouched.
  EXPECT_EQ(param(*skin, "zeta_level").default_value(), Value(3));
  EXPECT_EQ(param(*skin, "zeta_level").label(), "Zeta Level");
  EXPECT_EQ(param(*skin, "output_format").choices(), texts({"jpeg", "png", "webp", "avif"}));
  EXPECT_EQ(param(*skin, "output_format").default_value(), Value("jpeg"));
  EXPECT_EQ(param(*skin, "num_images").maximum(), Value(12));
  EXPECT_EQ(param(*skin, "num_images").label(), "Number of Images");
  EXPECT_EQ(param(*skin, "seed").minimum(), Value(-1));
  EXPECT_EQ(skin->params().back().name(), "zeta_level");
  // The text node widens by the text routes only.
  const auto text = registry->get("fal_text_to_image");
  EXPECT_EQ(text->find_param("zeta_level"), nullptr);
  EXPECT_EQ(param(*text, "omega_mode").choices(), texts({"a", "b"}));
  const core::List& text_models = param(*text, "model").choices();
  EXPECT_EQ(core::List(text_models.begin(), text_models.begin() + 3),
            texts({"flux-2-dev", "minimax-image-01", "omega-two"}));
  EXPECT_EQ(param(*text, "model_family").choices().back(), Value("zeta"));
  // A profile model prices through its route, once its settings fit the
  // route's schema.
  const auto resolved = skin->resolve_params(params_of(R"({"model": "zeta-one", "output_format": "png"})"));
  EXPECT_EQ(skin->estimate_cost(resolved).to_string(), "0.004");
  const auto outside = skin->resolve_params(params_of(R"({"model": "zeta-one"})"));
  test::expect_error<ValueError>([&] { (void)skin->estimate_cost(outside); },
                                 "Unsupported output format in the reviewed model settings");
}

TEST(CloudImageNodes, ABrokenProviderDocumentStopsTheCatalogue) {
  struct Case {
    const char* file;
    const char* text;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {"byteplus-execution-profiles.json", R"({"schema_version": 1})", "ValueError",
       "BytePlus execution profile resource is unavailable"},
      {"fal_extended_contracts.json", R"({"models": []})", "ValueError",
       "fal extended contracts document is malformed"},
      {"fal-expanded-execution-profiles.json", R"({})", "ValueError", "fal execution profiles document is malformed"},
  };
  for (const auto& c : cases) {
    const FixtureContracts fixture;
    fixture.write(c.file, c.text);
    storage::PackagedContracts contracts(fixture.folder());
    const auto outcome = test::outcome_of([&] { (void)build_registry({.contracts = &contracts}); });
    EXPECT_EQ(outcome.kind, c.kind) << c.file;
    EXPECT_EQ(outcome.message, c.message) << c.file;
  }
  const FixtureContracts missing;
  fs::remove(missing.folder() / "fal_extended_contracts.json");
  storage::PackagedContracts contracts(missing.folder());
  EXPECT_EQ(test::outcome_of([&] { (void)build_registry({.contracts = &contracts}); }).kind, "FileNotFoundError");
}

TEST(CloudImageNodes, BytePlusSeedreamVariants) {
  const auto prices = std::make_shared<const ProviderPrices>(test::packaged_provider_models());
  const auto edit = seedream_image_to_image_definition(prices, SeedreamRoute::BYTEPLUS);
  const auto text = seedream_text_to_image_definition(prices, SeedreamRoute::BYTEPLUS, nullptr);
  EXPECT_EQ(edit->fields().help_text, "Edit with Seedream through BytePlus.");
  EXPECT_EQ(text->fields().help_text, "Generate with Seedream through BytePlus.");
  const auto fal_edit = seedream_image_to_image_definition(prices, SeedreamRoute::FAL);
  EXPECT_EQ(edit->type_id(), fal_edit->type_id());
  EXPECT_EQ(seedream_route(*edit), SeedreamRoute::BYTEPLUS);
  EXPECT_EQ(seedream_route(*text), SeedreamRoute::BYTEPLUS);
  EXPECT_EQ(seedream_route(*fal_edit), SeedreamRoute::FAL);
  EXPECT_TRUE(fal_edit->fields().tool_versions.empty());
  EXPECT_EQ(param(*edit, "output_format").help_text(),
            "Seedream 5 Pro can return PNG or JPEG. Seedream 5 Lite returns PNG; Seedream 4.5 and 4 return JPEG.");
  const char* pro = R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_1K", "num_images": 2})";
  const auto params = edit->resolve_params(params_of(pro));
  image_io::ReferenceCollection three;
  for (int i = 0; i < 3; ++i) three.items.emplace_back();
  const core::Mapping inputs = test::map({{"reference", three.to_value()}});
  EXPECT_EQ(edit->estimate_cost(params).to_string(), "0.144");                               // priced with 9 references
  EXPECT_EQ(edit->estimate_cost(params, &inputs).to_string(), "0.108");                      // the 3 connected
  EXPECT_EQ(text->estimate_cost(text->resolve_params(params_of(pro))).to_string(), "0.09");  // no references
  EXPECT_EQ(edit->fields().count_estimator(params, 1), 2);
  // A size the BytePlus profile does not offer cannot be priced.
  const auto bad = text->resolve_params(params_of(R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_4K"})"));
  test::expect_error<ValueError>([&] { (void)text->estimate_cost(bad); }, "Invalid BytePlus estimate settings.");
}

std::vector<std::string> param_names(const graph::NodeDefinition& definition) {
  std::vector<std::string> out;
  for (const auto& p : definition.params()) out.push_back(p.name());
  return out;
}

// Parameters in the inspector's order: the node's own, then the extended fal
// parameters, then the profile widening.
TEST(CloudImageNodes, ParameterOrder) {
  const auto registry = build_registry();
  const std::vector<std::string> extended = {"fal_image_size",
                                             "fal_image_width",
                                             "fal_image_height",
                                             "num_inference_steps",
                                             "guidance_scale",
                                             "acceleration",
                                             "enable_prompt_expansion",
                                             "scheduler",
                                             "text_guidance_scale",
                                             "image_guidance_scale",
                                             "cfg_range_start",
                                             "cfg_range_end",
                                             "video_url",
                                             "pdf_url",
                                             "prompt_optimizer"};
  std::vector<std::string> skin = {"strength",
                                   "prompt",
                                   "match_color",
                                   "model_family",
                                   "model",
                                   "resolution",
                                   "quality",
                                   "input_fidelity",
                                   "thinking_level",
                                   "aspect_ratio",
                                   "num_images",
                                   "background",
                                   "output_format",
                                   "safety_tolerance",
                                   "system_prompt",
                                   "limit_generations",
                                   "sync_mode",
                                   "enable_web_search",
                                   "seed",
                                   "seedream_image_size",
                                   "seedream_enhance_prompt_mode",
                                   "recraft_style",
                                   "negative_prompt",
                                   "loras",
                                   "lora_steps",
                                   "lora_guidance",
                                   "lora_acceleration",
                                   "lora_resolution_mode"};
  skin.insert(skin.end(), extended.begin(), extended.end());
  skin.push_back("enable_safety_checker");
  std::vector<std::string> text = {"model_family",
                                   "model",
                                   "resolution",
                                   "quality",
                                   "aspect_ratio",
                                   "num_images",
                                   "background",
                                   "output_format",
                                   "safety_tolerance",
                                   "system_prompt",
                                   "limit_generations",
                                   "sync_mode",
                                   "enable_web_search",
                                   "thinking_level",
                                   "seed",
                                   "seedream_image_size",
                                   "seedream_enhance_prompt_mode",
                                   "recraft_style",
                                   "negative_prompt",
                                   "recraft_size",
                                   "recraft_colors",
                                   "recraft_background_color",
                                   "enable_safety_checker",
                                   "creativity",
                                   "style_reference_strength",
                                   "style_ids",
                                   "style_strength",
                                   "moodboard_id",
                                   "moodboard_strength",
                                   "krea_open_image_size",
                                   "krea_open_acceleration",
                                   "krea_open_prompt_expansion",
                                   "has_style_references",
                                   "loras",
                                   "lora_steps",
                                   "lora_guidance",
                                   "lora_acceleration"};
  text.insert(text.end(), extended.begin(), extended.end());
  const auto prefix = [](const std::vector<std::string>& all, std::size_t n) {
    return std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())));
  };
  EXPECT_EQ(prefix(param_names(*registry->get("skin_fal")), skin.size()), skin);
  EXPECT_EQ(prefix(param_names(*registry->get("fal_text_to_image")), text.size()), text);
  EXPECT_EQ(
      param_names(*registry->get("seedream_image_to_image")),
      (std::vector<std::string>{"model", "seedream_image_size", "num_images", "sync_mode", "enable_safety_checker",
                                "seed", "output_format", "seedream_enhance_prompt_mode", "prompt", "match_color"}));
  EXPECT_EQ(param_names(*registry->get("skin_gemini")),
            (std::vector<std::string>{"prompt", "match_color", "model", "image_size", "aspect_ratio", "num_images"}));
  EXPECT_EQ(param_names(*registry->get("skin_openai")),
            (std::vector<std::string>{"prompt", "match_color", "model", "size", "quality", "input_fidelity",
                                      "num_images", "background", "output_format"}));
  EXPECT_EQ(param_names(*registry->get("openai_text_to_image")),
            (std::vector<std::string>{"model", "quality", "size", "num_images", "background", "output_format"}));
  EXPECT_EQ(param_names(*registry->get("skin_krea")),
            (std::vector<std::string>{"strength", "prompt", "match_color", "clarity", "resemblance", "sharpness",
                                      "scale", "seed", "cost_usd"}));
  // Hidden and visibility flags of the shared groups.
  EXPECT_TRUE(param(*registry->get("skin_gemini"), "prompt").hidden());
  EXPECT_EQ(param(*registry->get("image_expand"), "flux_mode").visible_when(), "model");
  EXPECT_EQ(param(*registry->get("fal_sam3_mask"), "max_masks").visible_value(), Value(true));
}

TEST(CloudImageNodes, SavedEndpointAliasesStillValidate) {
  const auto registry = build_registry();
  for (const char* type : {"skin_fal", "fal_text_to_image", "seedream_image_to_image", "seedream_text_to_image"}) {
    const auto definition = registry->get(type);
    const auto params = definition->resolve_params(params_of(R"({"model": "fal-ai/bytedance/seedream/v4/edit"})"));
    EXPECT_EQ(definition->estimate_cost(params).to_string(), "0.03") << type;
    EXPECT_EQ(param(*definition, "model").disabled_choices().size(), 16u) << type;
  }
  // The legacy Nano Banana endpoint value is an ordinary choice.
  const auto skin = registry->get("skin_fal");
  EXPECT_EQ(
      skin->estimate_cost(skin->resolve_params(params_of(R"({"model": "fal-ai/nano-banana-pro/edit"})"))).to_string(),
      "0.225");
}

TEST(CloudImageNodes, AFailingPaidRunSpendsNothing) {
  using namespace executor::testing;
  const auto prices = std::make_shared<const ProviderPrices>(test::packaged_provider_models());
  ExecutorHarness harness({fal_text_to_image_definition(prices, std::make_shared<const net::HttpClient>()),
                           magnific_upscale_definition(nullptr)});
  RecordingContext context;
  executor::ExecuteOptions options;
  options.job_context = &context;
  options.paid_confirmed = true;
  const auto graph = graph_of(core::parse_json(R"([{"id": "gen", "type": "fal_text_to_image",
      "params": {"model": "nano-banana-2", "num_images": 2}}])"),
                              {});
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto outcome = test::outcome_of([&] {
      const executor::ExecutionResult result = harness.executor->execute(graph, options);
      EXPECT_NE(result.status, executor::RunStatus::done);
      ASSERT_EQ(result.failures.size(), 1u);
      EXPECT_TRUE(result.spend_usd.is_zero());
    });
    EXPECT_EQ(outcome.kind, "");
  }
  // Both runs reached the handler and failed there (this harness has no run
  // services): nothing was cached, sent or recorded.
  EXPECT_TRUE(harness.ledger->records().empty());
  EXPECT_TRUE(context.spends().empty());
  EXPECT_TRUE(harness.executor->session_spend_usd().is_zero());
  int failures = 0;
  for (const auto& [kind, fields] : context.events()) {
    EXPECT_NE(kind, "submitted");
    EXPECT_NE(kind, "item_cached");
    failures += kind == "item_failed" ? 1 : 0;
  }
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace tessary::nodes
