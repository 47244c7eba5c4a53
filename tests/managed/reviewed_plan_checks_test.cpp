/*
 * Exercises the checks that compare a reviewed execution plan with the inputs and parameters a
 * node is about to run with. A fixture registers a handful of test node types, writes an operation
 * bindings document into a temporary folder and builds the checker over both. The helpers below
 * build a plan as JSON and the matching graph inputs, and `check` turns a refusal into one
 * "category: message" string. The tests then change one side at a time and compare that string,
 * where an empty one means that the plan was accepted. Since the exact text is compared, a
 * reworded message or a changed order of checks shows up as a failure here.
 */
#include "managed/reviewed_plan_checks.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/fraction.hpp"
#include "executor/executor_errors.hpp"
#include "graph/node_registry.hpp"
#include "image_io/image_result.hpp"
#include "managed/managed_3d_settings.hpp"
#include "managed/openai_image_profiles.hpp"
#include "managed/operation_bindings.hpp"
#include "media/clip.hpp"
#include "storage/packaged_contracts.hpp"
#include "support/executor_test_support.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using core::Mapping;
using core::Value;

// Builds an image record without writing a file. The digest is taken from the name, not from
// pixels, so two pictures with the same name agree on their digest whatever their size, and a plan
// can declare the digest of "r0" without holding the picture.
image_io::ImageResult picture(const std::string& name, std::int64_t width, std::int64_t height) {
  image_io::ImageResult image;
  image.path = "/store/" + name + ".npy";
  image.content_sha256 = core::sha256_hex(name);
  image.width = width;
  image.height = height;
  image.name = name;
  return image;
}

// Test node types with the roles the checks ask about; one operation per
// priced shape, each bound to its node type.
class PlanChecks : public testing::Test {
 protected:
  // The body runs after the member initialisers, so `root`, `contracts` and `registry` are ready
  // when it uses them. The node types are registered and the bindings document is written before
  // the services that take them are built.
  PlanChecks() {
    using executor::testing::define;
    // Gives each type one IMAGE output and no inputs or parameters. What sets the types apart is
    // the role fields that `edit` fills in, and those are what select the rules a plan is held to.
    const auto node = [&](const std::string& type, const std::function<void(graph::NodeDefinition::Fields&)>& edit) {
      registry.register_definition(
          define(type, {}, {executor::testing::port("out", graph::PortType::IMAGE)}, {}, edit));
    };
    node("test_edit", [](auto& f) { f.reviewed_plan.prompt = graph::PlanPromptRule::TILE_EDIT; });
    node("test_video_tool", [](auto& f) { f.renders_video_for_plan = true; });
    node("test_agent", [](auto& f) {
      f.reviewed_plan.model = graph::PlanModelRule::PER_PROVIDER;
      f.reviewed_plan.text_agent = true;
    });
    node("test_t2v", [](auto& f) {
      f.reviewed_plan.main_image = graph::PlanMainImage::START_IMAGE;
      f.reviewed_plan.duration_priced = true;
    });
    node("test_3d", [](auto& f) { f.reviewed_plan.pbr_quality_tier = true; });

    Json operations = Json::object();
    // A null `model` leaves the member out of the binding entry instead of storing null. `extra`
    // is merged last, so it can add a member such as the reference limit and can also replace one
    // set above it.
    const auto add = [&](const std::string& id, const std::string& shape, const std::string& type, Json model,
                         Json extra = Json::object()) {
      Json entry{{"definition", type}};
      if (!model.is_null()) entry["model"] = model;
      Json binding{{"schema_version", 1},
                   {"input_shape", shape},
                   {"bindings", Json::array({entry})},
                   {"allowed_output_types", Json::array({"image", "video", "text", "model3d"})}};
      binding.update(extra);
      operations[id] = binding;
    };
    add("megapixels", "prompt_source_and_priced_megapixels", "test_edit", Json());
    add("combined", "prompt_source_and_combined_priced_megapixels", "test_edit", Json());
    // Bound to a named model, so the expand cases further down carry "model": "flux_2_pro" in
    // their parameters. A case without it would no longer resolve to this binding's model by its
    // own parameters.
    add("expand", "source_image_and_expand_settings", "test_edit", "flux_2_pro");
    add("sam3", "source_image_and_sam3_settings", "test_edit", Json());
    add("refs", "prompt_source_and_references", "test_edit", Json(), {{"maximum_reference_images", 4}});
    add("upscale", "source_video_and_upscale_settings", "test_video_tool", Json());
    add("interpolate", "source_video_and_interpolation_settings", "test_video_tool", Json());
    add("agent_v1", "prompt_system_references_and_openai_text_settings", "test_agent", "gpt-5.6-luna",
        {{"maximum_reference_images", 16}});
    // The shape given as the second argument does not survive: `extra` replaces "input_shape", so
    // the stored binding has "prompt_and_expanded_video_settings", the same shape as "hunyuan".
    // The two operations differ in their node type and its role fields.
    add("t2v", "prompt_source_and_references", "test_t2v", Json(),
        {{"input_shape", "prompt_and_expanded_video_settings"}});
    add("hunyuan", "prompt_and_expanded_video_settings", "test_3d", "hunyuan3d-v3.1-pro");
    test::spit_with_parents(root.path() / OPERATION_BINDINGS_DOCUMENT,
                            core::to_compact_json(Json{{"schema_version", 1}, {"operations", operations}}));
    auto bindings = std::make_shared<OperationBindings>(root.path());
    // Bindings and 3D settings are looked up under the temporary root, while the contracts come
    // from the source tree. The image profiles take both.
    checks = std::make_shared<ReviewedPlanChecks>(
        registry, ReviewedPlanServices{.bindings = bindings,
                                       .models = test::packaged_provider_models(),
                                       .settings_3d = std::make_shared<Managed3dSettings>(root.path()),
                                       .openai_images = std::make_shared<OpenAiImageProfiles>(root.path(), *contracts,
                                                                                              *bindings, registry),
                                       .contracts = contracts});
  }

  // "category: message" of the refusal, or "" when the plan holds.
  std::string check(const Json& plan, const Mapping& inputs, const Mapping& params) const {
    // The node type handed to the checker is read from the plan itself. A test that wants the plan
    // and the node to disagree on the type therefore has to call the checker directly, as the
    // "another node type" case does.
    const std::string type = plan.value("node_type", "");
    try {
      checks->validate_canonical_execution_inputs(&plan, "n1", inputs, params, type);
    } catch (const executor::ExecutionShapeError& error) {
      // A non-fatal expectation, so the message is still returned and the caller's own comparison
      // still runs. Exceptions of other types are not caught here and fail the test.
      EXPECT_EQ(error.operation(), type) << "stamped with the node's type";
      return error.validation_category() + ": " + error.message();
    }
    return "";
  }

  // Declared first and so destroyed last, which keeps the folder in place for as long as the
  // members below it exist. `registry` likewise comes before `checks`, which is built from it.
  test::TempDir root{"plan-checks"};
  std::shared_ptr<storage::PackagedContracts> contracts =
      std::make_shared<storage::PackagedContracts>(std::filesystem::path(test::source_root()) / "web");
  graph::NodeRegistry registry;
  std::shared_ptr<ReviewedPlanChecks> checks;
};

// The output type starts as "image". The video and text agent tests overwrite it, while the "t2v"
// and "hunyuan" plans keep it, which the fixture's bindings permit because they list all four
// output types.
Json plan_for(const std::string& type, const std::string& operation, Json provider_inputs, Json billable,
              Json assets = Json::array()) {
  return Json{{"schema_version", 1},
              {"node_id", "n1"},
              {"node_type", type},
              {"operation", {{"id", operation}, {"schema_version", 1}}},
              {"input_assets", std::move(assets)},
              {"provider_inputs", std::move(provider_inputs)},
              {"billable_settings", std::move(billable)},
              {"expected_output_type", "image"}};
}

// A plan over one stored source image declared by digest.
Json source_plan(const std::string& operation, const image_io::ImageResult& image, Json billable,
                 const std::string& prompt = "p") {
  // The provider input names the asset by its field name and the asset entry carries the digest.
  // That links plan to picture in two steps: "source_image" leads to the entry, and the entry's
  // digest has to be that of the graph's image.
  return plan_for(
      "test_edit", operation, {{"prompt", prompt}, {"source_image", {{"asset_ref", "source_image"}}}},
      std::move(billable),
      Json::array(
          {{{"field_name", "source_image"}, {"content_type", "image/png"}, {"content_sha256", image.content_sha256}}}));
}

// The graph side of `source_plan`: the picture goes in under the input name "image", while the
// plan calls the same picture "source_image".
Mapping with_image(const image_io::ImageResult& image) {
  Mapping inputs;
  inputs.set("image", image.to_value());
  return inputs;
}

// The refusal shared by the pricing cases: the plan's billable settings are not what the graph's
// parameters work out to, in value, in type or in the set of keys.
constexpr const char* BILLABLE =
    "quote_binding: Canonical execution plan billable settings do not match the resolved graph parameters";

TEST_F(PlanChecks, APlanForAnotherNodeOrNoPlanChecksNothing) {
  // `provider_inputs` is deliberately malformed. That nothing is thrown shows that the node id is
  // compared first, and that a plan for another node is left alone before its contents are looked
  // at.
  const Json garbage{{"node_id", "other"}, {"provider_inputs", 5}};
  EXPECT_NO_THROW(checks->validate_canonical_execution_inputs(&garbage, "n1", {}, {}, "test_edit"));
  EXPECT_NO_THROW(checks->validate_canonical_execution_inputs(nullptr, "n1", {}, {}, "test_edit"));
  // A list of plans is accepted as well as a single one. No entry here names "n1", so there is
  // nothing to check.
  const Json list = Json::array({garbage});
  EXPECT_NO_THROW(checks->validate_canonical_execution_inputs(&list, "n1", {}, {}, "test_edit"));
}

// The picture is 4000 by 3000, which is 12,000,000 pixels or 12 megapixels, hence the tier "12"
// throughout. Keeping the price right lets each refusal below come from the prompt, the binding or
// the shape.
TEST_F(PlanChecks, PromptsBindingAndShape) {
  const image_io::ImageResult image = picture("photo", 4000, 3000);
  const Json billable{{"pricing_tier", "12"}};
  const Mapping params = test::params_of(R"({"prompt": "a cat"})");
  // The plan's prompt has blanks and a line break around "a cat" and still matches the parameter,
  // so surrounding white space does not count in the comparison.
  EXPECT_EQ(check(source_plan("megapixels", image, billable, "  a cat \n"), with_image(image), params), "");
  Mapping prompted = with_image(image);
  prompted.set("prompt", Value("a dog"));
  EXPECT_EQ(check(source_plan("megapixels", image, billable, "a dog"), prompted, params), "")
      << "a non-empty prompt input wins over the parameter";
  EXPECT_EQ(check(source_plan("megapixels", image, billable, "a cat"), prompted, params),
            "quote_binding: Canonical execution plan prompt does not match the resolved graph input");
  // An input of blanks alone counts as empty, so the prompt falls back to the parameter and the
  // plan's "a cat" holds again.
  prompted.set("prompt", Value("   "));
  EXPECT_EQ(check(source_plan("megapixels", image, billable, "a cat"), prompted, params), "");

  // A tile keeps its framing; T12 is no tile name.
  const image_io::ImageResult tile = picture("scene_T012_a", 4000, 3000);
  const std::string tiled = storage::tile_preserving_prompt(*contracts, "a cat", "scene_T012_a");
  // Guards the two checks below. If the helper returned the prompt unchanged, the plain and the
  // framed plan would be the same, and accepting one while refusing the other would test nothing.
  ASSERT_NE(tiled, "a cat");
  EXPECT_EQ(check(source_plan("megapixels", tile, billable, tiled), with_image(tile), params), "");
  EXPECT_NE(check(source_plan("megapixels", tile, billable, "a cat"), with_image(tile), params), "");
  const image_io::ImageResult short_name = picture("T12", 4000, 3000);
  EXPECT_EQ(check(source_plan("megapixels", short_name, billable, "a cat"), with_image(short_name), params), "");
  // The plan passed here carries the default prompt "p", yet the framed "a cat" comes back. The
  // resolved prompt is worked out from the graph's image and parameters, not copied from the plan.
  EXPECT_EQ(checks->resolved_canonical_prompt(source_plan("megapixels", tile, billable), with_image(tile), params,
                                              "test_edit"),
            tiled);

  // One change to an otherwise valid plan and the refusal it should lead to.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string expected;
  };
  const std::string binding =
      "quote_binding: Canonical execution plan operation binding does not match the resolved graph parameters";
  // Types matter as much as values here. The JSON library treats 1 and 1.0 as equal, so refusing a
  // schema version of 1.0 takes a check of the number's type. A tier given as the number 12 is
  // refused because tiers are text, and an extra billable key is refused although the tier beside
  // it is right.
  const std::vector<Case> cases = {
      {"inputs not an object", [](Json& p) { p["provider_inputs"] = "x"; },
       "input_shape: Canonical execution plan inputs are invalid"},
      {"prompt not text", [](Json& p) { p["provider_inputs"]["prompt"] = 1; },
       "quote_binding: Canonical execution plan prompt does not match the resolved graph input"},
      {"unknown operation", [](Json& p) { p["operation"]["id"] = "nothing"; }, binding},
      {"schema version as float", [](Json& p) { p["operation"]["schema_version"] = 1.0; }, binding},
      {"another node type", [](Json& p) { p["node_type"] = "test_agent"; }, binding},
      {"output type not allowed", [](Json& p) { p["expected_output_type"] = "audio"; }, binding},
      {"billable as a number", [](Json& p) { p["billable_settings"]["pricing_tier"] = 12; }, BILLABLE},
      {"billable extra key", [](Json& p) { p["billable_settings"]["output_count"] = "1"; }, BILLABLE},
      {"billable not an object", [](Json& p) { p["billable_settings"] = Json::array(); }, BILLABLE},
  };
  for (const Case& c : cases) {
    // A fresh plan for each case, so that one edit cannot leak into the next and the refusal can
    // be traced to that edit alone.
    Json plan = source_plan("megapixels", image, billable, "a cat");
    c.edit(plan);
    std::string got;
    try {
      // Called directly with a fixed "test_edit". Through `check`, the "another node type" case
      // would change the plan and the node together and the mismatch would vanish.
      checks->validate_canonical_execution_inputs(&plan, "n1", with_image(image), params, "test_edit");
    } catch (const executor::ExecutionShapeError& error) {
      EXPECT_EQ(error.operation(), "test_edit") << c.name;
      got = error.validation_category() + ": " + error.message();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Prices are whole megapixels, rounded up. 8000 by 8000 is exactly 64 and passes, while 8000 by
// 8001 is 64.008, becomes 65 and is refused, even though the plan declares "65". The limit is thus
// tested apart from the price comparison.
TEST_F(PlanChecks, ImagePricesFollowTheSourceAndTheirLimits) {
  const std::string source_invalid = "input_shape: Canonical execution plan source megapixels are invalid";
  const std::string expand_invalid = "input_shape: Canonical execution plan expanded megapixels are invalid";
  const std::string masks_invalid = "creative_settings: Canonical execution plan mask count is invalid";
  struct Case {
    const char* name;
    std::string operation;
    std::int64_t width, height;
    const char* params;
    Json billable;
    std::string expected;
  };
  // "combined" bills twice the source, so 12 becomes 24 and 64 becomes 128. "expand" bills source
  // plus expanded size: a 1000 square widened to 16:9 is about 1.78 megapixels, and 1 + 1.78
  // rounds up to 3. With "8001:8000" the sum is 64 + 64.008, which gives 129 and is refused, while
  // 128 passes. For "sam3", the mask count defaults to 3, may be 1 to 32, and is 1 unless the
  // switch is a real true: with the number 1, `max_masks` is ignored.
  const std::vector<Case> cases = {
      {"12 megapixels", "megapixels", 4000, 3000, "{}", {{"pricing_tier", "12"}}, ""},
      {"combined doubles", "combined", 4000, 3000, "{}", {{"pricing_tier", "24"}}, ""},
      {"64 megapixels", "megapixels", 8000, 8000, "{}", {{"pricing_tier", "64"}}, ""},
      {"65 megapixels", "megapixels", 8000, 8001, "{}", {{"pricing_tier", "65"}}, source_invalid},
      {"72 megapixels", "megapixels", 9000, 8000, "{}", {{"pricing_tier", "72"}}, source_invalid},
      {"combined at 64", "combined", 8000, 8000, "{}", {{"pricing_tier", "128"}}, ""},
      {"expand 1000 square to 16:9", "expand", 1000, 1000, R"({"model": "flux_2_pro"})", {{"pricing_tier", "3"}}, ""},
      {"expand to 128",
       "expand",
       8000,
       8000,
       R"({"model": "flux_2_pro", "aspect_ratio": "1:1"})",
       {{"pricing_tier", "128"}},
       ""},
      {"expand to 129",
       "expand",
       8000,
       8000,
       R"({"model": "flux_2_pro", "aspect_ratio": "8001:8000"})",
       {{"pricing_tier", "129"}},
       expand_invalid},
      {"expand ratio unreadable",
       "expand",
       1000,
       1000,
       R"({"model": "flux_2_pro", "aspect_ratio": "wide"})",
       {{"pricing_tier", "3"}},
       "input_shape: Canonical execution plan expanded source is invalid"},
      {"expand ratio zero",
       "expand",
       1000,
       1000,
       R"({"model": "flux_2_pro", "aspect_ratio": "0:1"})",
       {{"pricing_tier", "3"}},
       "input_shape: Canonical execution plan expanded source is invalid"},
      {"sam3 default masks", "sam3", 100, 100, R"({"return_multiple_masks": true})", {{"output_count", "3"}}, ""},
      {"sam3 single", "sam3", 100, 100, R"({"return_multiple_masks": 1, "max_masks": 9})", {{"output_count", "1"}}, ""},
      {"sam3 32 masks",
       "sam3",
       100,
       100,
       R"({"return_multiple_masks": true, "max_masks": 32})",
       {{"output_count", "32"}},
       ""},
      {"sam3 33 masks",
       "sam3",
       100,
       100,
       R"({"return_multiple_masks": true, "max_masks": 33})",
       {{"output_count", "33"}},
       masks_invalid},
      {"sam3 0 masks",
       "sam3",
       100,
       100,
       R"({"return_multiple_masks": true, "max_masks": 0})",
       {{"output_count", "0"}},
       masks_invalid},
  };
  for (const Case& c : cases) {
    const image_io::ImageResult image = picture("photo", c.width, c.height);
    Mapping params = test::params_of(c.params);
    // The case parameters leave the prompt out, and "p" is what `source_plan` puts in the plan by
    // default. Without this line the prompt comparison would refuse before any price was looked
    // at.
    params.set("prompt", Value("p"));
    EXPECT_EQ(check(source_plan(c.operation, image, c.billable), with_image(image), params), c.expected) << c.name;
  }
  // No sized source image at all.
  const image_io::ImageResult empty = picture("photo", 0, 0);
  EXPECT_EQ(check(source_plan("megapixels", empty, {{"pricing_tier", "1"}}), with_image(empty),
                  test::params_of(R"({"prompt": "p"})")),
            "input_shape: Canonical execution plan source image is invalid");

  // References are counted, plus the source.
  Mapping referenced = with_image(picture("photo", 10, 10));
  // Digests follow the names, so "r0" and "r1" here match the ones that the loop below computes
  // for the plan's assets.
  core::List references{picture("r0", 10, 10).to_value(), picture("r1", 10, 10).to_value()};
  referenced.set("reference", Value(references));
  // The tier is one for the 10 by 10 source, which rounds up to a whole megapixel, plus one for
  // each of the two references, giving "3".
  Json plan = source_plan("refs", picture("photo", 10, 10), {{"pricing_tier", "3"}});
  // Each reference needs both a provider input and an asset entry under the same field name,
  // numbered from 0 in the order of the graph's list. Two stay within the binding's limit of 4.
  for (int i = 0; i < 2; ++i) {
    const std::string field = "reference_image_" + std::to_string(i);
    plan["provider_inputs"][field] = {{"asset_ref", field}};
    plan["input_assets"].push_back({{"field_name", field},
                                    {"content_type", "image/png"},
                                    {"content_sha256", core::sha256_hex("r" + std::to_string(i))}});
  }
  EXPECT_EQ(check(plan, referenced, test::params_of(R"({"prompt": "p"})")), "");
}

TEST_F(PlanChecks, VideoUtilitySettingsArePricedExactly) {
  const std::filesystem::path file = root.path() / "clip.mp4";
  // The length is passed because the literal starts with zero bytes, where a plain conversion
  // would stop and give an empty string. It is 4 size bytes plus the 8 letters of "ftypisom", so
  // 12. The literal is split after \x18 since the "f" that follows is a hex digit and would
  // otherwise be read as part of the escape.
  const std::string bytes = std::string(
                                "\0\0\0\x18"
                                "ftypisom",
                                12) +
                            "frames";
  test::spit(file, bytes);
  media::MediaSource::Fields fields;
  fields.path = file;
  // Unlike the pictures, the clip is a real file, and its digest is taken from the bytes written
  // to it. Changing the bytes after this point would break the match.
  fields.content_sha256 = core::sha256_hex(bytes);
  // Ticks of 1/1000 second make the 2000 ticks below a clip of 2 seconds, or 50 frames at 25 per
  // second.
  fields.video_time_base = core::Rational(1, 1000);
  fields.duration_ticks = 2000;
  fields.width = 64;
  fields.height = 36;
  fields.fps = core::Rational(25);
  Mapping inputs;
  inputs.set("video", media::source_clip(media::MediaSource(fields), "clip").to_value());
  // The video asset also declares where the file lies and how many bytes it has, next to its
  // digest. The settings travel inside the provider inputs, apart from the billable ones, because
  // the two are compared with the graph separately.
  const auto plan = [&](const std::string& operation, Json settings, Json billable) {
    Json out = plan_for("test_video_tool", operation,
                        {{"source_video", {{"asset_ref", "source_video"}}}, {"creative_settings", std::move(settings)}},
                        std::move(billable),
                        Json::array({{{"field_name", "source_video"},
                                      {"content_type", "video/mp4"},
                                      {"content_sha256", fields.content_sha256},
                                      {"source_path", file.string()},
                                      {"byte_size", bytes.size()}}}));
    out["expected_output_type"] = "video";
    return out;
  };
  const std::string upscale = "creative_settings: Canonical execution plan video upscale settings are invalid";
  const std::string interpolation =
      "creative_settings: Canonical execution plan frame interpolation settings are invalid";
  const std::string utility = "creative_settings: Canonical execution plan video utility settings are invalid";
  // Apart from `fps`, these values are what missing parameters resolve to: the "fps 240" case
  // names just the rate and the compute time and is expected to pass with the rest of this object.
  const Json frames{{"num_frames", 1}, {"use_scene_detection", true}, {"use_calculated_fps", true},
                    {"fps", 8},        {"video_quality", "high"},     {"video_write_mode", "balanced"}};
  Json truthy = frames;
  truthy["use_scene_detection"] = 1;
  Json fps240 = frames;
  fps240["fps"] = 240;
  // Billable amounts are whole numbers written as text, rounded up: 3.2 output megapixels become
  // "4", and 0.2 compute seconds become "1".
  const Json four{{"megapixels", "4"}};
  const Json one_second{{"duration_seconds", "1"}};
  struct Case {
    const char* name;
    std::string operation;
    Json settings;
    const char* params;
    Json billable;
    std::string expected;
  };
  // The scale has to be above 1 and a real number, so 1.0 and true are refused while 1.01 passes.
  // An `fps` of "8" is refused as text even though the plan's 8 would match it. 512.5 megapixels
  // round up to 513 and 3600.5 seconds to 3601, both over the limit. In "settings differ" the
  // parameters give 3 megapixels against a billed "4", yet the settings refusal is the one
  // expected, so settings are compared before the price.
  const std::vector<Case> cases = {
      {"scale 1.0", "upscale", {{"scale", 1.0}}, R"({"scale": 1.0, "output_megapixels": 3.2})", four, upscale},
      {"scale true", "upscale", {{"scale", 1.0}}, R"({"scale": true, "output_megapixels": 3.2})", four, upscale},
      {"scale 8.5", "upscale", {{"scale", 8.5}}, R"({"scale": 8.5, "output_megapixels": 3.2})", four, upscale},
      {"scale 1.01", "upscale", {{"scale", 1.01}}, R"({"scale": 1.01, "output_megapixels": 3.2})", four, ""},
      {"default scale", "upscale", {{"scale", 2}}, R"({"output_megapixels": 3.2})", four, ""},
      {"megapixels as a number",
       "upscale",
       {{"scale", 2}},
       R"({"output_megapixels": 3.2})",
       {{"megapixels", 4}},
       BILLABLE},
      {"no megapixels", "upscale", {{"scale", 2.0}}, R"({})", four, utility},
      {"513 megapixels", "upscale", {{"scale", 2.0}}, R"({"output_megapixels": 512.5})", four, utility},
      {"settings differ", "upscale", {{"scale", 3.0}}, R"({"output_megapixels": 3})", four, utility},
      {"fps 240", "interpolate", fps240, R"({"fps": 240, "compute_seconds": 0.2})", one_second, ""},
      {"fps 241", "interpolate", fps240, R"({"fps": 241, "compute_seconds": 0.2})", one_second, interpolation},
      {"fps as text", "interpolate", frames, R"({"fps": "8", "compute_seconds": 0.2})", one_second, interpolation},
      {"unknown quality", "interpolate", frames, R"({"video_quality": "ultra", "compute_seconds": 1})", one_second,
       interpolation},
      {"true is not 1", "interpolate", truthy, R"({"compute_seconds": 1})", one_second, utility},
      {"3601 seconds", "interpolate", frames, R"({"compute_seconds": 3600.5})", one_second, utility},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(plan(c.operation, c.settings, c.billable), inputs, test::params_of(c.params)), c.expected)
        << c.name;
  }
  // The same prompt is put in the plan and in the parameters, so it cannot be refused as a
  // mismatch. What is left is the shape: a video utility takes no prompt at all.
  Json prompted = plan("upscale", {{"scale", 2.0}}, four);
  prompted["provider_inputs"]["prompt"] = "p";
  EXPECT_EQ(check(prompted, inputs, test::params_of(R"({"output_megapixels": 3.2, "prompt": "p"})")),
            "input_shape: Canonical execution plan video utility input shape is invalid");
}

// The three agent refusals show an order. All of these plans carry the same empty
// `creative_settings`, but that is reported last, once the assets and the system prompt have been
// accepted.
TEST_F(PlanChecks, TextAgentDurationAndPbrRules) {
  // The Text Agent's system prompt and keys, before its tier.
  Json agent = plan_for("test_agent", "agent_v1", {{"prompt", "p"}, {"creative_settings", Json::object()}},
                        {{"pricing_tier", "0"}});
  agent["expected_output_type"] = "text";
  const Mapping agent_params = test::params_of(R"({"prompt": "p", "managed_model": "gpt-5.6-luna"})");
  Json empty_system = agent;
  // An empty system prompt is not the same as none. The graph has no system prompt, so the plan
  // must leave the member out, and a present but empty one is refused.
  empty_system["provider_inputs"]["system_prompt"] = "";
  EXPECT_EQ(check(empty_system, {}, agent_params),
            "reference_declaration: Canonical execution plan Text Agent assets do not match the resolved graph input");
  // Now the graph has a system prompt and the plan lacks one, the reverse of the case above, which
  // leads to a different refusal.
  Mapping system_params = agent_params;
  system_params.set("system_prompt", Value(" be brief "));
  EXPECT_EQ(check(agent, {}, system_params),
            "quote_binding: Canonical execution plan Text Agent system prompt does not match the resolved graph "
            "parameters");
  EXPECT_EQ(check(agent, {}, agent_params),
            "creative_settings: Canonical execution plan Text Agent settings do not match the resolved graph "
            "parameters");

  // A generated video without video settings is priced by whole seconds.
  Json t2v = plan_for("test_t2v", "t2v", {{"prompt", "p"}}, {{"duration_seconds", "4"}});
  // Without a duration the price is 4 seconds. 4.9 is cut down to 4, unlike compute seconds, which
  // round up. The text "6" is read as a number, so the plan's "4" no longer fits; were it ignored,
  // the default would apply and the plan would pass.
  EXPECT_EQ(check(t2v, {}, test::params_of(R"({"prompt": "p"})")), "");
  EXPECT_EQ(check(t2v, {}, test::params_of(R"({"prompt": "p", "duration": 4.9})")), "");
  EXPECT_EQ(check(t2v, {}, test::params_of(R"({"prompt": "p", "duration": "6"})")), BILLABLE);

  // Hunyuan 3D without creative settings: its PBR switch.
  Json hunyuan = plan_for("test_3d", "hunyuan", {{"prompt", "p"}}, {{"quality_tier", "1"}});
  const Mapping pbr = test::params_of(R"({"prompt": "p", "model": "hunyuan3d-v3.1-pro"})");
  EXPECT_EQ(check(hunyuan, {}, pbr), "");
  // With the switch absent the tier "1" holds, so it counts as on by default. Turning it off
  // changes the tier, and the unchanged plan is refused on price.
  Mapping no_pbr = pbr;
  no_pbr.set("hunyuan_enable_pbr", Value(false));
  EXPECT_EQ(check(hunyuan, {}, no_pbr), BILLABLE);
}

}  // namespace
}  // namespace tessary::managed
