// The extended fal models: model lists merged with the profile models,
// reference capacities, output counts and prices.
#include "providers/fal_extended_models.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "providers/fal_request.hpp"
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
  // Declared before models because members are initialised in this order and the models take this
  // pointer. Here "shared" has only an edit route, while its contract entry has only a text route,
  // so the lists show which of the two was used.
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
  // Contract models keep their document order, with "shared" still in second place, and models
  // known only to the profiles follow at the end.
  EXPECT_EQ(f.models.models(), (std::vector<std::string>{"text-only", "shared", "edit-only", "prof-a"}));
  EXPECT_EQ(f.models.profile_models(), (std::vector<std::string>{"prof-a", "shared"}));
  // "shared" is missing because the profile entry replaces the contract entry as a whole. The
  // routes of the two are not merged, so its contract text route is gone.
  EXPECT_EQ(f.models.text_models(), (std::vector<std::string>{"text-only", "prof-a"}));
  // The profile entry of "shared" replaced its contract entry in place.
  EXPECT_EQ(f.models.edit_models(), (std::vector<std::string>{"shared", "edit-only"}));
  using Capacity = std::pair<std::string, std::int64_t>;
  // A capacity is the route's image maximum less one, the place taken by the primary image: 6
  // gives 5 for the profile model and 4 gives 3 for the contract model. "text-only" and "prof-a"
  // have no edit route and so no entry.
  EXPECT_EQ(f.models.reference_capacities(), (std::vector<Capacity>{{"shared", 5}, {"edit-only", 3}}));
  EXPECT_TRUE(f.models.is_model("prof-a"));
  EXPECT_FALSE(f.models.is_model("nano-banana-2"));

  for (const char* bad : {R"([])", R"({"models": {"x": {"label": "X"}}})",
                          R"({"models": {"x": {"routes": {"image_to_image": {"maximum_image_inputs": 0}}}}})"}) {
    // The constructor does the checking, so a list at the top, a model without routes or an image
    // maximum of 0 fails on loading and not at the first request. All three share one message.
    test::expect_error<ValueError>([&] { FalExtendedModels ignored(core::parse_json(bad), f.profiles); },
                                   "fal extended contracts document is malformed");
  }
}

TEST(FalExtendedModels, OutputCountTable) {
  // These models come from the shared test support and not from the fixture above, so the expected
  // counts follow the contracts held there and must change with them.
  const auto& models = *test::packaged_provider_models()->fal_extended;
  struct Case {
    const char* params;
    std::int64_t count;
  };
  // A request above the model's limit is lowered to it, so 12 becomes 4, 9 or 1 depending on the
  // model. A count of 0 or none at all becomes 1, and "hunyuan-image-3" gives 1 even when asked
  // for 3.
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
  // This model's count is refused and not lowered: 3 passes in the table above, but 9 throws.
  test::expect_error<ValueError>(
      [&] { (void)models.output_count(params_of(R"({"model": "ideogram-v3", "num_images": 9})")); },
      "Unsupported output count in the reviewed model settings");
}

TEST(FalExtendedModels, PriceTable) {
  const auto& models = *test::packaged_provider_models()->fal_extended;
  struct Case {
    const char* params;
    FalTask task;
    // Size of the input image, kept as text so that it is parsed as an exact decimal. Fractions
    // are charged as whole units, so 1.5 counts as 2 and 0.1 as 1.
    const char* megapixels;
    const char* usd;
  };
  const FalTask edit = FalTask::IMAGE_TO_IMAGE;
  const FalTask text = FalTask::TEXT_TO_IMAGE;
  // Other rows work out the same way. "flux-2-dev" with match_input at 2.5 megapixels has 3 output
  // and 3 input units, and 6 x 0.012 is 0.072. "flux-2-klein-9b-base" at 0.1 has 1 and 1, and 2 x
  // 0.011 is 0.022. A 2048 x 2048 output is 4 units only if a unit is 1024 x 1024 pixels; with
  // 1,000,000 pixels it would round up to 5.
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
    // Both sides are decimals, so prices compare exactly and no floating-point tolerance is
    // needed.
    EXPECT_EQ(models.estimate_cost(params_of(c.params), c.task, Decimal::parse(c.megapixels)), Decimal::parse(c.usd))
        << c.params;
  }
  // A resolution without a price is an error and never falls back to another price. The size
  // argument is left out here, so its default applies.
  EXPECT_THROW((void)models.estimate_cost(params_of(R"({"model": "nano-banana-2.1", "resolution": "0.5K"})"), text),
               KeyError);
  EXPECT_THROW((void)models.estimate_cost(params_of(R"({"model": "not-contracted"})"), text), KeyError);
}

TEST(FalExtendedModels, SchemaCheckTable) {
  // Targets for the $ref rows. "Loop" leads only to itself. "Fan" leads to itself twice, so the
  // branches double at each level and a limit on depth alone would still allow an exponential
  // amount of work; the check has to bound the total as well.
  const Json route = core::parse_json(R"({"components": {"schemas": {
    "Size": {"type": "object", "required": ["width"], "properties": {"width": {"type": "integer", "minimum": 1}}},
    "Loop": {"$ref": "#/components/schemas/Loop"},
    "Fan": {"anyOf": [{"$ref": "#/components/schemas/Fan"}, {"$ref": "#/components/schemas/Fan"}]}}}})");
  struct Case {
    const char* value;
    const char* schema;
    bool valid;
  };
  // Keywords the checker does not handle never fail a value: [1, 1] passes despite uniqueItems,
  // and so does a type it has no rule for. A pattern that does not compile does the opposite and
  // refuses the value. In the backtracking row each "a" can match in two ways and the final "b"
  // rules out a match, so a plain search would double its work with each letter.
  const Case cases[] = {
      // null ends the check, whatever follows
      {"null", R"({"type": "null", "enum": [1]})", true},
      {"0", R"({"type": "null"})", false},
      // a boolean is never a number, in a type or in an enum
      {"true", R"({"enum": [1]})", false},
      {"1", R"({"enum": [true]})", false},
      {"1.0", R"({"enum": [1]})", true},
      {"true", R"({"type": "integer"})", false},
      {"true", R"({"type": "number"})", false},
      {"2.5", R"({"type": "integer"})", false},
      {"2.5", R"({"type": "number", "exclusiveMaximum": 2.5})", false},
      {"3", R"({"minimum": 3, "maximum": 3})", true},
      {"\"x\"", R"({"type": "boolean"})", false},
      // unanchored search; an anchor fixes the start
      {R"("see https://a")", R"({"pattern": "https://"})", true},
      {R"("see https://a")", R"({"pattern": "^https://"})", false},
      {R"("https://a")", R"({"pattern": "^https://"})", true},
      // Unicode classes and characters, not bytes
      {R"("Ünïcödé")", R"({"pattern": "^\\w+$"})", true},
      {R"("日本")", R"({"pattern": "^..$", "minLength": 2, "maxLength": 2})", true},
      {R"("日本")", R"({"maxLength": 1})", false},
      {R"("abc")", R"({"pattern": "(", "type": "string"})", false},
      // catastrophic backtracking runs out of its budget instead of the CPU
      {R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab")",
       R"({"pattern": "^(a|a)*$"})", false},
      {"[1, 2, 3]", R"({"minItems": 1, "maxItems": 2})", false},
      {"[1, 1]", R"({"items": {"type": "integer"}, "uniqueItems": true})", true},
      {R"([1, "x"])", R"({"items": {"type": "integer"}})", false},
      // anyOf, then the remaining keywords
      {"5", R"({"anyOf": [{"type": "string"}, {"type": "integer"}], "maximum": 4})", false},
      {"5", R"({"anyOf": [{"type": "string"}, {"type": "integer"}]})", true},
      // $ref replaces the schema whole
      {R"({"width": 3})", R"({"$ref": "#/components/schemas/Size", "type": "string"})", true},
      {R"({"width": 0})", R"({"$ref": "#/components/schemas/Size"})", false},
      {R"({"height": 3})", R"({"$ref": "#/components/schemas/Size"})", false},
      {R"({"width": 3})", R"({"$ref": "#/components/schemas/Missing"})", false},
      {"1", R"({"$ref": "#/components/schemas/Loop"})", false},
      {"1", R"({"$ref": "#/components/schemas/Fan"})", false},
      // undeclared keys pass unless the object is closed
      {R"({"a": 1, "b": 2})", R"({"properties": {"a": {"type": "integer"}}})", true},
      {R"({"a": 1, "b": 2})", R"({"properties": {"a": {"type": "integer"}}, "additionalProperties": false})", false},
      {R"({"a": "x"})", R"({"properties": {"a": {"type": "integer"}}})", false},
      {"1", R"({"type": "mystery", "unknown": 3})", true},
  };
  for (const auto& c : cases) {
    // The route is passed beside the schema because a $ref is looked up in the route's components,
    // not in the schema that holds it.
    EXPECT_EQ(FalExtendedModels::schema_valid(core::parse_json(c.value), core::parse_json(c.schema), route), c.valid)
        << c.value << " against " << c.schema;
  }

  // A schema nested far past the depth limit is refused, not followed.
  Json deep = Json::object({{"type", "integer"}});
  // The value is wrapped in step with the schema: 200 nested lists around an integer, against 200
  // nested "items". It fits at every level, so depth is the only ground for refusing it.
  Json value = 1;
  for (int i = 0; i < 200; ++i) {
    deep = Json::object({{"items", std::move(deep)}});
    value = Json::array({std::move(value)});
  }
  EXPECT_FALSE(FalExtendedModels::schema_valid(value, deep, route));
}

TEST(FalExtendedModels, ShippedPatternsHaveKnownAnswers) {
  const Json contracts =
      storage::read_contract_file(std::filesystem::path(test::source_root()) / "web" / "fal_extended_contracts.json")
          .parse();
  std::vector<std::string> patterns;
  // A std::function, because the lambda has to call itself by name through its own capture.
  const std::function<void(const Json&)> collect = [&](const Json& node) {
    if (node.is_object()) {
      // The text check matters because a property may itself be named "pattern", in which case the
      // entry is a schema object. That one is not collected, but the loop below still descends
      // into it.
      if (const auto p = node.find("pattern"); p != node.end() && p->is_string())
        patterns.push_back(p->get<std::string>());
      for (const auto& [key, item] : node.items()) collect(item);
    } else if (node.is_array()) {
      for (const auto& item : node) collect(item);
    }
  };
  collect(contracts);
  // Without this, a moved or renamed document layout could leave the loop below with nothing to
  // check, and the test would pass.
  ASSERT_FALSE(patterns.empty());
  for (const auto& pattern : patterns) {
    // Stops the test at the first other pattern, since the four answers below hold for this one
    // only.
    ASSERT_EQ(pattern, "^https://") << "a new shipped pattern needs its known answers here";
    const Json schema = Json::object({{"pattern", pattern}});
    EXPECT_TRUE(FalExtendedModels::schema_valid("https://example.test/a.pdf", schema, Json::object()));
    // The three refusals pin a search that is anchored, case-sensitive and untrimmed: another
    // scheme, a leading blank and capital letters each fail.
    EXPECT_FALSE(FalExtendedModels::schema_valid("http://example.test/a.pdf", schema, Json::object()));
    EXPECT_FALSE(FalExtendedModels::schema_valid(" https://example.test", schema, Json::object()));
    EXPECT_FALSE(FalExtendedModels::schema_valid("HTTPS://example.test", schema, Json::object()));
  }
}

// A contract document with a text and edit model of each URL field kind.
struct ArgumentFixture {
  // Comes first for the same reason as in the fixture above. "prof-a" exists only here, so its
  // rows in the table go through the profile's own rules and wording.
  std::shared_ptr<const FalProfiles> profiles = std::make_shared<const FalProfiles>(core::parse_json(R"({"models": {
    "prof-a": {"label": "Prof A", "routes": {"text_to_image": {"endpoint": "fal-ai/prof-a",
      "input": {"properties": {"prompt": {"type": "string"}, "steps": {"type": "integer", "default": 4}}},
      "batch_one": {"task": "text_to_image", "private_fields": ["prompt"],
        "media": {"minimum_images": 0, "maximum_images": 0, "content_types": ["image/png"]}}}}}}})"));
  // "omnigen-2" takes its references as a list of URLs and "one-url" takes a single one. "no-refs"
  // declares room for 2 images but has no field to put a URL in, so a connected image must still
  // be refused.
  FalExtendedModels models{core::parse_json(R"({"models": {
    "omnigen-2": {"label": "OmniGen 2", "routes": {
      "text_to_image": {"endpoint": "fal-ai/omnigen-v2", "input": {"properties": {
        "prompt": {"type": "string"},
        "image_size": {"anyOf": [{"type": "string", "enum": ["square_hd", "landscape_4_3"]}, {"$ref": "#/components/schemas/ImageSize"}], "default": "square_hd"},
        "negative_prompt": {"type": "string", "default": ""},
        "seed": {"type": "integer"},
        "cfg_range_start": {"type": "number", "minimum": 0, "maximum": 1, "default": 0},
        "cfg_range_end": {"type": "number", "minimum": 0, "maximum": 1, "default": 1},
        "num_images": {"type": "integer", "minimum": 1, "maximum": 4, "default": 1},
        "safety_tolerance": {"type": "string", "enum": ["1", "2", "3"]},
        "style": {"type": "string", "default": ""}}, "required": ["prompt"]},
        "components": {"schemas": {"ImageSize": {"type": "object", "properties": {"width": {"type": "integer"}, "height": {"type": "integer"}}}}}},
      "image_to_image": {"endpoint": "fal-ai/omnigen-v2/edit", "maximum_image_inputs": 3, "input": {"properties": {
        "prompt": {"type": "string"}, "input_image_urls": {"type": "array", "items": {"type": "string", "pattern": "^https://"}},
        "image_size": {"type": "string"}}, "required": ["prompt", "input_image_urls"]}}}},
    "one-url": {"label": "One URL", "routes": {
      "image_to_image": {"endpoint": "fal-ai/one", "maximum_image_inputs": 1, "input": {"properties": {
        "prompt": {"type": "string"}, "image_url": {"type": "string"}, "video_url": {"type": "string", "default": ""},
        "mask_name": {"type": "string"}}, "required": ["prompt", "mask_name"]}}}},
    "no-refs": {"label": "No Refs", "routes": {
      "text_to_image": {"endpoint": "fal-ai/no-refs", "maximum_image_inputs": 2, "input": {"properties": {"prompt": {"type": "string"}}}}}}}})"),
                           profiles};
};

TEST(FalExtendedModels, ArgumentsTable) {
  const ArgumentFixture f;
  struct Case {
    const char* model;
    FalTask task;
    const char* params;
    std::size_t urls;
    const char* expected;  // compact JSON, or the refusal
  };
  const auto T = FalTask::TEXT_TO_IMAGE;
  const auto E = FalTask::IMAGE_TO_IMAGE;
  // The first rows show how fields are filled. Seed -1 is left out while 7 is sent, and the number
  // 2 becomes the text "2" because the schema wants a string. An empty negative_prompt is sent,
  // but an empty style is not. A custom size with only a width takes 1024 as its height.
  // Dimensions must be true integers from 512 to 2048, so 511, 1024.0 and true are all refused.
  // For "one-url", a video URL can stand in for the missing image.
  const Case cases[] = {
      {"omnigen-2", T, R"({"seed": -1, "safety_tolerance": 2})", 0,
       R"({"prompt":"cat","negative_prompt":"","cfg_range_start":0,"cfg_range_end":1,"num_images":1,"safety_tolerance":"2","image_size":"square_hd"})"},
      {"omnigen-2", T, R"({"seed": 7, "style": "", "fal_image_size": "custom", "fal_image_width": 512})", 0,
       R"({"prompt":"cat","negative_prompt":"","seed":7,"cfg_range_start":0,"cfg_range_end":1,"num_images":1,"image_size":{"width":512,"height":1024}})"},
      {"omnigen-2", T, R"({"fal_image_size": "custom", "fal_image_width": 511})", 0,
       "Custom image dimensions must be whole pixels from 512 to 2048."},
      {"omnigen-2", T, R"({"fal_image_size": "custom", "fal_image_height": 1024.0})", 0,
       "Custom image dimensions must be whole pixels from 512 to 2048."},
      {"omnigen-2", T, R"({"fal_image_size": "custom", "fal_image_height": true})", 0,
       "Custom image dimensions must be whole pixels from 512 to 2048."},
      {"omnigen-2", T, R"({"fal_image_size": "match_input"})", 0, "Match input requires an image edit."},
      {"omnigen-2", T, R"({"fal_image_size": "portrait_16_9"})", 0, "OmniGen 2: unsupported image size value."},
      {"omnigen-2", T, R"({"num_images": true})", 0, "OmniGen 2: unsupported num images value."},
      {"omnigen-2", T, R"({"cfg_range_start": 0.8, "cfg_range_end": 0.2})", 0,
       "Guidance range start must not exceed its end."},
      {"omnigen-2", T, "{}", 1, "OmniGen 2 accepts at most 0 input images."},
      {"omnigen-2", E, "{}", 3, R"({"prompt":"cat","input_image_urls":["https://u/0","https://u/1","https://u/2"]})"},
      {"omnigen-2", E, "{}", 4, "OmniGen 2 accepts at most 3 input images."},
      {"omnigen-2", E, "{}", 0, "Connect an image for editing."},
      {"one-url", E, R"({"mask_name": "m"})", 1, R"({"prompt":"cat","mask_name":"m","image_url":"https://u/0"})"},
      {"one-url", E, R"({"mask_name": "m", "video_url": "https://v"})", 0,
       R"({"prompt":"cat","video_url":"https://v","mask_name":"m"})"},
      {"one-url", E, R"({"mask_name": "m"})", 0, "Connect an image for editing."},
      {"one-url", E, "{}", 1, "One URL requires mask name."},
      {"one-url", T, "{}", 0, "One URL does not support this input mode."},
      {"no-refs", T, "{}", 1, "This model does not accept connected References."},
      {"unknown", T, "{}", 0, "unknown does not support this input mode."},
      {"prof-a", T, R"({"steps": 6})", 0, R"({"prompt":"cat","steps":6})"},
      {"prof-a", T, "{}", 1, "Connected image count differs from the reviewed model route"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> urls;
    // Numbered from 0, so the expected JSON shows that the URLs keep their order.
    for (std::size_t i = 0; i < c.urls; ++i) urls.push_back("https://u/" + std::to_string(i));
    std::string outcome;
    try {
      // The prompt goes in with blanks around it, and the expected "cat" shows the trimming.
      // Comparing compact text checks the order of the fields as well as their values.
      outcome =
          core::to_compact_json(f.models.arguments(c.model, c.task, params_of(c.params), " cat ", urls).arguments);
    } catch (const ValueError& error) {
      // A refusal lands in the same string as a result, so one comparison serves both kinds of
      // row, and a row that should have been refused shows the JSON it produced.
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.expected) << c.model << " " << c.params;
  }
  // The endpoint belongs to the route and not the model, so the edit task must give the edit
  // address.
  EXPECT_EQ(f.models.arguments("omnigen-2", E, params_of("{}"), "x", {"https://u"}).endpoint, "fal-ai/omnigen-v2/edit");
  // The URL list is left out here, which counts as no connected images.
  EXPECT_EQ(f.models.arguments("prof-a", T, params_of("{}"), "x").endpoint, "fal-ai/prof-a");
  // A URL the schema's pattern refuses.
  test::expect_error<ValueError>(
      [&] { (void)f.models.arguments("omnigen-2", E, params_of("{}"), "x", {"http://plain"}); },
      "OmniGen 2: unsupported input image urls value.");
}

}  // namespace
}  // namespace tessary::providers
