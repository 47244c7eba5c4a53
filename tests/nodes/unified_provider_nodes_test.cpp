// The unified provider nodes: the provider choice, the translation of their
// parameters against a small fixture registry (route checks, the Recraft,
// Gemini and OpenAI rewrites, the video model family), the parameter merge
// and the delegated prices and counts.
#include "nodes/unified_provider_nodes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/value_json.hpp"
#include "executor/node_context.hpp"
#include "nodes/node_builder.hpp"
#include "providers/gpt_image25.hpp"
#include "providers/gpt_image_size.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_locations.hpp"

namespace tessary::nodes {
namespace {

using core::Json;
using core::Mapping;
using core::Value;
using test::params_of;

// The registry is parsed once, and the same object goes to the four unified nodes and to the
// tests' direct translation calls, so both sides judge a model by the same routes. Registry ids
// differ from route models where a rewrite has to show: `recraft-41` travels as `recraftv4_1`, and
// `gemini-pro-x` as `gemini-3-pro-image`.
std::shared_ptr<const Json> fixture_registry() {
  // The refusal cases rest on gaps in these routes: `nano-banana-2` has a fal route with `byok`
  // false, `seedance-2` has no fal route and `kling-o3-pro` has no byteplus one. Adding a route
  // here can turn an expected refusal into a translation.
  static const auto registry = std::make_shared<const Json>(core::parse_json(R"({"models": {
    "gpt-image-2": {"family": "gpt_image", "tasks": ["text_to_image", "image_to_image"],
      "routes": {"openai": {"byok": true, "model": "gpt-image-2", "size_translation": "gpt_semantic_size"},
                 "fal": {"byok": true, "model": "gpt-image-2"}}},
    "nano-banana-2": {"family": "nano_banana", "tasks": ["text_to_image", "image_to_image"],
      "routes": {"fal": {"byok": false, "model": "nano-banana-2"}}},
    "gemini-pro-x": {"family": "gemini", "tasks": ["text_to_image", "image_to_image"],
      "routes": {"gemini": {"byok": true, "model": "gemini-3-pro-image", "size_translation": "resolution_to_image_size"}}},
    "recraft-41": {"family": "recraft", "tasks": ["text_to_image"],
      "routes": {"recraft": {"byok": true, "model": "recraftv4_1",
                 "settings": {"recraft_size": ["16:9", "2:1"], "recraft_style": ["digital_illustration", "pixel_art"]}}}},
    "recraft-3": {"family": "recraft", "tasks": ["image_to_image", "text_to_image"],
      "routes": {"recraft": {"byok": true, "model": "recraftv3", "settings": {"recraft_style": ["line_art"]}}}}},
   "video_models": {
    "seedance-2": {"routes": {"byteplus": {"byok": true, "model": "seedance-2"}}},
    "kling-o3-pro": {"routes": {"fal": {"byok": true, "model": "kling-o3-pro"}}}}})"));
  return registry;
}

// Unlike the registry, the declarations and prices come from the packaged provider models and the
// MiniMax contract in the source tree, so tests that state an exact price depend on that data as
// well as on the code. The maps are built on first use and kept for the whole run, because
// `map_of` hands out references into them.
const ProviderMaps& maps() {
  static const ProviderMaps instance = [] {
    // The image prices and the video prices are both built from this one load of the models.
    const auto models = test::packaged_provider_models();
    const auto minimax = std::make_shared<const providers::MiniMaxContract>(
        storage::read_contract_file(std::filesystem::path(tessary::test::source_root()) / "web" /
                                    "minimax_contracts.json")
            .parse());
    return build_provider_maps(std::make_shared<const ProviderPrices>(models),
                               std::make_shared<const video::VideoPrices>(models, minimax));
  }();
  return instance;
}

struct Unified {
  const char* type;
  const ProviderMap& map;
};

// Builds the four nodes together on the first call and returns a reference into a static map, so
// it stays valid between tests. `type` must be one of the four keys, since the result of `find` is
// used directly. `std::less<>` lets a `string_view` be looked up without building a `std::string`.
const graph::NodeDefinition& unified(std::string_view type) {
  static const auto nodes = [] {
    std::map<std::string, graph::NodeDefinitionPtr, std::less<>> out;
    out["image_to_image"] = unified_provider_node("image_to_image", "Image to Image", maps().image, fixture_registry());
    out["text_to_image"] = unified_provider_node("text_to_image", "Text to Image", maps().text, fixture_registry());
    out["image_to_video"] =
        unified_provider_node("image_to_video", "Image to Video", maps().image_video, fixture_registry());
    out["text_to_video"] =
        unified_provider_node("text_to_video", "Text to Video", maps().text_video, fixture_registry());
    return out;
  }();
  return *nodes.find(type)->second;
}

// Must pair each type with the same map that `unified` builds its node from, or the tests would
// compare a node with another node's declarations. A name that matches none of the three checks
// gets the text-to-video map.
const ProviderMap& map_of(std::string_view type) {
  if (type == "image_to_image") return maps().image;
  if (type == "text_to_image") return maps().text;
  if (type == "image_to_video") return maps().image_video;
  return maps().text_video;
}

// The node's defaults with these values set over them. Values are not
// checked against the merged schema, so the fixture registry's own model ids
// can be used.
Mapping resolved(std::string_view type, const char* given) {
  // Resolving an empty mapping yields the defaults alone, and the loop then overwrites them by
  // name. With `{"model": "gpt-image-2"}` the provider and size keep their defaults and only the
  // model changes.
  Mapping params = unified(type).resolve_params(Mapping{});
  for (const auto& [name, value] : params_of(given).items) params.set(name, value);
  return params;
}

// The translated parameters of a unified node with these given parameters.
Mapping translated(std::string_view type, const char* given) {
  const Mapping params = resolved(type, given);
  // The provider is read from the completed parameters, so a case that names none runs with the
  // merged default, `fal`.
  const ProviderEntry& entry = provider_definition(map_of(type), params);
  return provider_params(*entry.definition, params, *fixture_registry());
}

TEST(UnifiedProviderNodes, ProviderChoice) {
  // A missing provider and an empty one both select the fal declaration, so the choice also works
  // on parameters that have not been filled with defaults.
  EXPECT_EQ(provider_definition(maps().image, params_of("{}")).definition->type_id(), "skin_fal");
  EXPECT_EQ(provider_definition(maps().image, params_of(R"({"provider": ""})")).definition->type_id(), "skin_fal");
  EXPECT_EQ(provider_definition(maps().image, params_of(R"({"provider": "krea"})")).definition->type_id(), "skin_krea");
  EXPECT_EQ(provider_definition(maps().text, params_of(R"({"provider": "byteplus"})")).definition->fields().help_text,
            "Generate with Seedream through BytePlus.");
  EXPECT_EQ(provider_definition(maps().text_video, params_of(R"({"provider": "byteplus"})")).definition->type_id(),
            "video_byteplus_text_to_video");
  // The refused values are an unknown name, a known name in the wrong case and a value that is not
  // text. All three end in the same `ValueError`: matching is exact, and a number is neither
  // converted nor taken as absent.
  for (const char* provider : {R"({"provider": "midjourney"})", R"({"provider": "FAL"})", R"({"provider": 7})"}) {
    try {
      provider_definition(maps().image, params_of(provider));
      // Reached only when the call above did not throw; without it, a provider accepted by mistake
      // would pass unnoticed.
      ADD_FAILURE() << provider;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Unsupported API provider.");
    }
    // The same refusal makes the node unpriceable.
    EXPECT_THROW(unified("text_to_image").estimate_cost(resolved("text_to_image", provider)), ValueError);
  }
}

// `expected` is compared member by member, so a case states only the members it is about, and
// further translated parameters do not matter. A name that must not travel at all goes into
// `absent`.
struct TranslationCase {
  const char* type;
  const char* given;
  const char* expected;  // members the translation must hold; null means absent
  std::vector<const char*> absent = {};
};

TEST(UnifiedProviderNodes, TranslationTable) {
  // Sizes are worked out from aspect and resolution: 16:9 at 1K becomes 1088x608, and 1:1 at 4K
  // becomes 2880x2880, whose 8,294,400 pixels equal those of 3840x2160. Ids that the registry does
  // not list, such as `gpt-image-1` and `krea-enhance`, pass the route check, which is why
  // `gpt-image-1` can keep its own size.
  const std::vector<TranslationCase> cases = {
      // OpenAI semantic sizes from the unified aspect and resolution.
      {"text_to_image", R"({"provider": "openai", "model": "gpt-image-2", "aspect_ratio": "16:9", "resolution": "1K"})",
       R"({"model": "gpt-image-2", "size": "1088x608"})"},
      {"text_to_image", R"({"provider": "openai", "model": "gpt-image-2", "aspect_ratio": "1:1", "resolution": "4K"})",
       R"({"size": "2880x2880"})"},
      {"text_to_image", R"({"provider": "openai", "model": "gpt-image-2", "aspect_ratio": "auto"})",
       R"({"size": "auto"})"},
      {"image_to_image",
       R"({"provider": "openai", "model": "gpt-image-2", "aspect_ratio": "9:16", "resolution": "2K"})",
       R"({"size": "1152x2048"})"},
      // A model without the semantic-size route keeps the node's own size.
      {"text_to_image",
       R"({"provider": "openai", "model": "gpt-image-1", "size": "1024x1024", "aspect_ratio": "16:9"})",
       R"({"size": "1024x1024"})"},
      // Gemini: the route's model, the resolution as image size, no "auto" aspect for text.
      {"text_to_image",
       R"({"provider": "gemini", "model": "gemini-pro-x", "resolution": "0.5K", "aspect_ratio": "auto"})",
       R"({"model": "gemini-3-pro-image", "image_size": "512", "aspect_ratio": "1:1"})"},
      {"image_to_image",
       R"({"provider": "gemini", "model": "gemini-pro-x", "resolution": "4k", "aspect_ratio": "auto"})",
       R"({"model": "gemini-3-pro-image", "image_size": "4K", "aspect_ratio": "auto"})"},
      // Recraft: route model, sizes and styles; newer models drop the negative prompt.
      {"text_to_image",
       R"({"provider": "recraft", "model": "recraft-41", "recraft_size": "16:9",
                            "recraft_style": "digital_illustration", "negative_prompt": "blur"})",
       R"({"model": "recraftv4_1", "size": "16:9", "style": "digital_illustration"})",
       {"negative_prompt"}},
      {"text_to_image", R"({"provider": "recraft", "model": "recraft-3", "negative_prompt": "blur"})",
       R"({"model": "recraftv3", "negative_prompt": "blur"})"},
      // Krea Enhance takes only models the registry does not list.
      {"image_to_image", R"({"provider": "krea", "model": "krea-enhance"})", R"({"cost_usd": 0.04})", {"model"}},
      // Only the chosen declaration's names travel.
      {"image_to_image",
       R"({"provider": "fal", "provider_drafts": {"openai": {"size": "auto"}}})",
       R"({"model": "gpt-image-2.5-sunburst"})",
       {"provider", "provider_drafts", "clarity", "size", "image_size"}},
      // The video family reaches the fal declaration as its `provider`.
      {"text_to_video",
       R"({"main_model": "kling", "model": "kling-o3-pro"})",
       R"({"provider": "kling"})",
       {"main_model", "provider_drafts"}},
      {"text_to_video",
       R"({"provider": "byteplus", "main_model": "kling", "model": "seedance-2"})",
       R"({"model": "seedance-2"})",
       {"provider", "main_model"}},
      {"image_to_video", R"({"model": "seedance-2.5"})", R"({"provider": "seedance"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.given);
    // Each case starts again from the node's defaults, so values set by an earlier case cannot
    // leak into this one.
    const Mapping out = translated(c.type, c.given);
    for (const auto& [name, value] : params_of(c.expected).items) {
      const Value* got = out.find(name);
      // An ASSERT because the next line reads through the pointer. A missing member therefore ends
      // the whole test, and the later cases do not run.
      ASSERT_NE(got, nullptr) << name;
      EXPECT_EQ(*got, value) << name;
    }
    // Absence means that the name is not in the mapping; a member that is present but empty still
    // fails.
    for (const char* name : c.absent) EXPECT_EQ(out.find(name), nullptr) << name;
  }
}

TEST(UnifiedProviderNodes, RouteRefusals) {
  struct Refusal {
    const char* type;
    const char* given;
    const char* message;
  };
  // The refusals follow three rules. A route can exist with `byok` false, a listed model can have
  // no route at the chosen provider, and an aspect can lie outside the accepted range: 8:1 is a
  // ratio of 8, above the limit of 3. The video nodes word the missing-route message differently
  // from the image nodes.
  const std::vector<Refusal> cases = {
      {"text_to_image", R"({"provider": "fal", "model": "nano-banana-2"})",
       "nano-banana-2 is available only through Kiv Balance on this route."},
      {"text_to_image", R"({"provider": "gemini", "model": "gpt-image-2"})",
       "gpt-image-2 is not available through this API provider."},
      {"image_to_image", R"({"provider": "krea", "model": "gpt-image-2"})",
       "gpt-image-2 is not available through this API provider."},
      {"image_to_image", R"({"provider": "byteplus", "model": "gemini-pro-x"})",
       "gemini-pro-x is not available through this API provider."},
      {"text_to_image", R"({"provider": "openai", "model": "gpt-image-2", "aspect_ratio": "8:1"})",
       "GPT Image 2 supports aspect ratios from 1:3 through 3:1."},
      {"text_to_video", R"({"provider": "fal", "model": "seedance-2"})",
       "seedance-2 is not available through this video API provider."},
      {"image_to_video", R"({"provider": "byteplus", "model": "kling-o3-pro"})",
       "kling-o3-pro is not available through this video API provider."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    try {
      // The result is dropped because only the exception and its exact text count.
      translated(c.type, c.given);
      ADD_FAILURE() << "translated";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // Estimators and handler share the translation: the node is unpriceable.
    const Mapping params = resolved(c.type, c.given);
    // `resolved` makes no route check, so it can still produce the refused parameters for the
    // estimators. Cost is asked with and without the second mapping, and then the count. Each call
    // has to throw by itself; a zero or a default would show a price for a node that cannot run.
    EXPECT_THROW(unified(c.type).estimate_cost(params), ValueError);
    EXPECT_THROW(unified(c.type).estimate_cost(params, &params), ValueError);
    EXPECT_THROW(unified(c.type).fields().count_estimator(params, 1), ValueError);
  }
}

TEST(UnifiedProviderNodes, GptImageSizes) {
  struct Case {
    const char* aspect;
    const char* resolution;
    providers::PixelSize semantic;
  };
  // At 2K the longer side is 2048 in both rows, but at 1K it varies: 1024 for 1:1, 1088 for 16:9
  // and 1424 for 3:1. Every side in the table is a multiple of 16. Without a source image, "auto"
  // at 1K gives 1024x768, and 4:3 at 8K gives the same, so 8K is neither refused nor larger.
  for (const Case& c : std::initializer_list<Case>{{"16:9", "1K", {1088, 608}},
                                                   {"1:1", "4K", {3840, 3840}},
                                                   {"1:1", "1K", {1024, 1024}},
                                                   {"3:1", "1K", {1424, 480}},
                                                   {"1:3", "2K", {688, 2048}},
                                                   {"auto", "1K", {1024, 768}},
                                                   {"4:3", "8K", {1024, 768}},
                                                   {"21:9", "2K", {2048, 880}}}) {
    // This is the size before the pixel limit: 1:1 at 4K is still 3840x3840 here, and only
    // `fal_size` brings it down to 2880x2880.
    EXPECT_EQ(providers::fal_gpt_image_size(c.aspect, c.resolution), c.semantic) << c.aspect << " " << c.resolution;
  }
  // "auto" follows the source, clamped to 3:1.
  EXPECT_EQ(providers::fal_gpt_image_size("auto", "1K", providers::PixelSize{4000, 1000}),
            providers::fal_gpt_image_size("3:1", "1K"));
  // The 4000x1000 source above has a ratio of 4:1 and is treated as 3:1. This one is 1:2, inside
  // the range, so its own ratio is kept.
  EXPECT_EQ(providers::fal_gpt_image_size("auto", "1K", providers::PixelSize{1000, 2000}),
            providers::fal_gpt_image_size("1:2", "1K"));
  // Converts to and from the JSON form that `GptImage25::fal_size` works on, so that results can
  // be compared as `PixelSize`.
  const auto fal_size = [](std::int64_t width, std::int64_t height) {
    const Json size = providers::GptImage25::fal_size(Json{{"width", width}, {"height", height}});
    return providers::PixelSize{size["width"].get<std::int64_t>(), size["height"].get<std::int64_t>()};
  };
  // 3840x3840 holds 14,745,600 pixels and is scaled down with its square shape kept, while
  // 1088x608 on the next line comes back unchanged.
  EXPECT_EQ(fal_size(3840, 3840), (providers::PixelSize{2880, 2880}));
  EXPECT_EQ(fal_size(1088, 608), (providers::PixelSize{1088, 608}));
  // These break the `width:height` form in different ways: no separator, an empty side, a zero,
  // letters or a negative number. "1e400:1" has the right form, but 1e400 is beyond the range of a
  // double, so it has to be refused as well.
  for (const char* aspect : {"x", "16", "16:", ":9", "16:0", "0:9", "a:b", "-1:2", "1e400:1"}) {
    EXPECT_THROW(providers::fal_gpt_image_size(aspect, "1K"), ValueError) << aspect;
  }
  // An empty aspect means "auto".
  EXPECT_EQ(providers::fal_gpt_image_size("", "1K"), providers::fal_gpt_image_size("auto", "1K"));
}

// Throws with the name when the parameter is missing, so a failed lookup is reported by name
// instead of being dereferenced as null. The reference points into the node and must not outlive
// it.
const graph::ParamSchema& unified_param(const graph::NodeDefinition& node, std::string_view name) {
  const graph::ParamSchema* found = node.find_param(name);
  if (found == nullptr) throw std::runtime_error("no parameter " + std::string(name));
  return *found;
}

// Builds a declaration in which only the parameters vary; the type id doubles as the label, and
// the output is the same for every fake.
graph::NodeDefinitionPtr fake(const char* type, const std::vector<graph::ParamSchema>& params) {
  return provider_node({.type_id = type, .label = type})
      .outputs({Port("image", PortType::IMAGE, "Images").many()})
      .params(params)
      .build();
}

TEST(UnifiedProviderNodes, MergeTable) {
  // Map order is the precedence: the first declaration with a name sets its label, default and
  // kind. The three fakes collide on purpose. `model` overlaps in "m2", `count` appears as an
  // integer twice and as a number once, `strength` has bounds on one side only, and `seed` is an
  // integer in one and text in another. The first one also declares a `provider` select of its
  // own.
  const ProviderMap map = {
      {"fal", fake("first", {Param::select("provider", "Provider", "a", {"a", "b"}),
                             Param::select("model", "Model", "m1", {"m1", "m2"}),
                             Param::integer("count", "Count", 2).range(1, 4),
                             Param::number("strength", "Strength", 0.5).visible_when("model", "m1"),
                             Param::integer("seed", "Seed", -1).min(-1)})},
      {"other", fake("second",
                     {Param::boolean("extra", "Extra", true), Param::select("model", "Other Model", "m3", {"m2", "m3"}),
                      Param::integer("count", "Other Count", 1).range(0, 9),
                      Param::number("strength", "Strength", 0.1).range(0, 1), Param::text("seed", "Seed", "x")})},
      {"third",
       fake("third", {Param::number("count", "Third Count", 3).range(-5, 50), Param::text("tail", "Tail", "t")})},
  };
  const auto merged = merged_provider_params(map, "");
  std::vector<std::string> names;
  for (const auto& p : merged) names.push_back(p.name());
  // Names keep the order in which they first appear, after the two added in front: all of the
  // first declaration, then `extra`, then `tail`. The first fake's own `provider` is gone, since
  // no nested name was given. The numeric indexes below rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"provider", "provider_drafts", "model", "count", "strength", "seed",
                                             "extra", "tail"}));
  const auto& provider = merged[0];
  EXPECT_EQ(provider.label(), "API Provider");
  // The choices are the map's keys in map order, and the first key is also the default.
  EXPECT_EQ(provider.choices(), (core::List{Value("fal"), Value("other"), Value("third")}));
  EXPECT_EQ(*provider.default_value(), Value("fal"));
  EXPECT_TRUE(merged[1].hidden());
  EXPECT_EQ(*merged[1].default_value(), Value(Mapping{}));
  // Choices: earlier first, no repeats; label and default of the first.
  EXPECT_EQ(merged[2].choices(), (core::List{Value("m1"), Value("m2"), Value("m3")}));
  // "Other Model" and its default "m3" from the second declaration add choices but do not replace
  // what the first one set.
  EXPECT_EQ(merged[2].label(), "Model");
  EXPECT_EQ(*merged[2].default_value(), Value("m1"));
  // Same-kind bounds widen; the number parameter of another kind is ignored.
  EXPECT_EQ(*merged[3].minimum(), Value(std::int64_t{0}));
  // The integer ranges 1 to 4 and 0 to 9 join to 0 to 9. The third declaration's -5 to 50 would
  // have widened both ends, but it belongs to a number parameter and does not count.
  EXPECT_EQ(*merged[3].maximum(), Value(std::int64_t{9}));
  EXPECT_EQ(*merged[3].default_value(), Value(std::int64_t{2}));
  // A bound set on one side only is taken; the visibility condition clears.
  EXPECT_EQ(*merged[4].minimum(), Value(std::int64_t{0}));
  EXPECT_EQ(*merged[4].maximum(), Value(std::int64_t{1}));
  // The first declaration shows `strength` only for model "m1". The second has no such condition,
  // so keeping it would hide a parameter that the second provider needs for other models.
  EXPECT_FALSE(merged[4].visible_when().has_value());
  // A text `seed` does not change the integer one.
  EXPECT_EQ(merged[5].kind(), graph::ParamKind::INTEGER);
  EXPECT_EQ(*merged[5].minimum(), Value(std::int64_t{-1}));
  // Neither text nor a missing bound supplies a maximum, so the side stays open.
  EXPECT_FALSE(merged[5].maximum().has_value());

  // A nested provider name keeps a declaration's own provider select.
  const auto nested = merged_provider_params(map, "main_model");
  // Index 2 comes right after `provider` and `provider_drafts`. This is the select that the first
  // merge dropped, now under the nested name with its own choices "a" and "b".
  EXPECT_EQ(nested[2].name(), "main_model");
  EXPECT_EQ(nested[2].label(), "Main Models");
  EXPECT_EQ(nested[2].choices(), (core::List{Value("a"), Value("b")}));

  // Where the others' bounds would exclude the kept default, that side stays
  // open instead of making the declaration invalid.
  const ProviderMap narrowing = {
      {"fal", fake("open", {Param::integer("level", "Level", -5)})},
      {"other", fake("bounded", {Param::integer("level", "Level", 3).range(0, 9)})},
  };
  // The kept default is -5. Taking the other side's minimum of 0 would exclude it, so the minimum
  // stays unset, while the maximum of 9 does not conflict and is taken.
  const auto open = merged_provider_params(narrowing, "");
  EXPECT_FALSE(open[2].minimum().has_value());
  EXPECT_EQ(*open[2].maximum(), Value(std::int64_t{9}));
  EXPECT_EQ(*open[2].default_value(), Value(std::int64_t{-5}));

  // The same map merged twice gives the same parameters.
  const auto again = merged_provider_params(map, "");
  // Equal sizes must hold before the loop indexes both lists, hence the ASSERT. A second merge
  // that differed would mean that the first had changed the declarations or kept state.
  ASSERT_EQ(again.size(), merged.size());
  for (std::size_t i = 0; i < merged.size(); ++i) EXPECT_TRUE(again[i] == merged[i]) << merged[i].name();
}

TEST(UnifiedProviderNodes, MergedDeclarations) {
  const auto& image = unified("image_to_image");
  const auto& text = unified("text_to_image");
  const auto& video = unified("text_to_video");
  EXPECT_EQ(image.params()[0].name(), "provider");
  EXPECT_EQ(image.params()[1].name(), "provider_drafts");
  // The order is that of the provider map and not alphabetical; it also decides whose defaults win
  // in the checks below.
  EXPECT_EQ(
      unified_param(image, "provider").choices(),
      (core::List{Value("fal"), Value("openai"), Value("gemini"), Value("krea"), Value("recraft"), Value("byteplus")}));
  EXPECT_EQ(*unified_param(image, "model").default_value(), Value("gpt-image-2.5-sunburst"));
  EXPECT_EQ(*unified_param(image, "num_images").minimum(), Value(std::int64_t{1}));
  // A lower limit and not an exact value, so a declaration may raise its maximum. The price cases
  // pass `num_images` 9 and rely on the merged range admitting it.
  EXPECT_GE(unified_param(image, "num_images").maximum()->as_number(), 9);
  EXPECT_FALSE(unified_param(image, "seed").maximum().has_value());
  EXPECT_EQ(*unified_param(image, "size").default_value(), Value("auto"));
  // The same name has a different default in each node, because each merges its own provider map.
  EXPECT_EQ(*unified_param(text, "size").default_value(), Value("3840x2160"));
  EXPECT_NE(image.find_param("clarity"), nullptr);
  EXPECT_NE(text.find_param("intensity"), nullptr);
  // The image nodes have no nested provider name, so the family select exists only on the video
  // nodes.
  EXPECT_EQ(image.find_param("main_model"), nullptr);
  // Krea's aspect comes after the fal aspects.
  EXPECT_EQ(unified_param(text, "aspect_ratio").choices().back(), Value("2.35:1"));
  // Recraft choices of the registry's Recraft models for the node's task.
  EXPECT_EQ(unified_param(text, "recraft_size").choices().back(), Value("2:1"));
  // Searched instead of read from the back: `recraft-3` also lists text_to_image, so its
  // "line_art" may follow the styles of `recraft-41`.
  const auto& styles = unified_param(text, "recraft_style").choices();
  EXPECT_NE(std::find(styles.begin(), styles.end(), Value("pixel_art")), styles.end());
  // `recraft-3` is the only Recraft model in the fixture with the image_to_image task, so its
  // single style closes the list here.
  EXPECT_EQ(unified_param(image, "recraft_style").choices().back(), Value("line_art"));
  // Text to Image has no prompt of its own declarations: a hidden one.
  EXPECT_TRUE(unified_param(text, "prompt").hidden());
  // The mask of Image to Image is an Image port.
  for (const auto& port : image.inputs()) {
    if (port.name() == "mask") {
      EXPECT_EQ(port.port_type(), graph::PortType::IMAGE);
    }
  }
  EXPECT_TRUE(image.fields().reactive);
  EXPECT_FALSE(image.slow());
  // Video: the fal family select as Main Models, the fal duration and defaults.
  EXPECT_EQ(unified_param(video, "main_model").label(), "Main Models");
  // The default family and the default model, `seedance-2.5`, have to agree, or a freshly placed
  // node would start with a model outside its family.
  EXPECT_EQ(*unified_param(video, "main_model").default_value(), Value("seedance"));
  EXPECT_EQ(unified_param(video, "duration").kind(), graph::ParamKind::NUMBER);
  EXPECT_EQ(*unified_param(video, "model").default_value(), Value("seedance-2.5"));
  EXPECT_EQ(*unified_param(video, "resolution").default_value(), Value("720p"));
  EXPECT_EQ(unified_param(video, "provider").choices(), (core::List{Value("fal"), Value("byteplus")}));
  EXPECT_TRUE(video.slow());
  EXPECT_TRUE(video.manual_only());
  EXPECT_EQ(video.category(), "Video Generation");
}

// A declaration whose handler answers one image and reports the prompt it got.
TEST(UnifiedProviderNodes, HandlerDelegates) {
  // `take` gives the plain fields, so ports, parameters and handler can be set directly before
  // `create` turns them into a definition.
  auto f = provider_node({.type_id = "single", .label = "Single"}).take();
  f.inputs = std::vector<graph::PortSchema>{Port("prompt", PortType::TEXT, "Prompt").optional()};
  f.outputs = std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Image")};
  f.params = std::vector<graph::ParamSchema>{Param::number("strength", "Strength", 0.5)};
  // Returns the prompt it received and the number of parameters. The fake declares only
  // `strength`, so a count of 1 shows that `provider`, `provider_drafts` and the inline prompt
  // were not passed on as parameters. "-" stands for no text prompt.
  f.handler = [](graph::NodeContext&, const Mapping& params, const Mapping& inputs) -> Value {
    const Value* prompt = inputs.find("prompt");
    return Value(core::List{Value(prompt != nullptr && prompt->is_text() ? prompt->as_text() : std::string("-")),
                            Value(static_cast<std::int64_t>(params.items.size()))});
  };
  // Copied before `f` is moved into the map below; the copy then gets its own handler and type id.
  auto single_fields = f;
  // Answers with a bare value and not a list, which is the shape the unified handler has to wrap.
  single_fields.handler = [](graph::NodeContext&, const Mapping&, const Mapping&) -> Value {
    return Value("one image");
  };
  single_fields.type_id = "skin_krea";
  const ProviderMap map = {{"fal", graph::NodeDefinition::create(std::move(f))},
                           {"krea", graph::NodeDefinition::create(std::move(single_fields))}};
  const auto node = unified_provider_node("text_to_image", "Text to Image", map, fixture_registry());
  executor::NodeContext context({.item = executor::EventItem{.node_id = "node-1", .index = 0, .count = 1}});
  // Parameters pass through `resolve_params` as in a normal run, so defaults are filled in before
  // the handler sees them.
  const auto run = [&](const char* params, const char* inputs) {
    return node->handler()(context, node->resolve_params(params_of(params)), params_of(inputs));
  };
  // The inline prompt fills an absent or empty prompt input; a connected one wins.
  EXPECT_EQ(run(R"({"prompt": "inline"})", "{}"), Value(core::List{Value("inline"), Value(std::int64_t{1})}));
  // An empty text on the input counts as not connected, so the inline prompt is used just as when
  // the input is absent.
  EXPECT_EQ(run(R"({"prompt": "inline"})", R"({"prompt": ""})"),
            Value(core::List{Value("inline"), Value(std::int64_t{1})}));
  EXPECT_EQ(run(R"({"prompt": "inline"})", R"({"prompt": "wired"})"),
            Value(core::List{Value("wired"), Value(std::int64_t{1})}));
  // A single image becomes a one-image list.
  EXPECT_EQ(run(R"({"provider": "krea"})", "{}"), Value(core::List{Value("one image")}));
  // Skips `resolve_params` on purpose: "other" is no key of this map, and the refusal has to come
  // from the handler itself.
  EXPECT_THROW(node->handler()(context, params_of(R"({"provider": "other"})"), Mapping{}), ValueError);
}

TEST(UnifiedProviderNodes, DelegatedPricesAndCounts) {
  struct Case {
    const char* type;
    const char* given;
    const char* usd;
    std::int64_t count;
  };
  // Counts are held to the chosen provider's limit even though the merged range allows more: 9
  // images become 4 for Gemini at 0.067 each, 0.268 in total, and 6 for Recraft at 0.035 each,
  // 0.21 in total. A null `usd` marks a model whose cost estimate must throw.
  const std::vector<Case> cases = {
      {"text_to_image", R"({"provider": "gemini", "num_images": 9})", "0.268", 4},
      {"text_to_image", R"({"provider": "recraft", "model": "recraftv4_1", "num_images": 9})", "0.21", 6},
      {"image_to_image", R"({"provider": "krea", "model": "krea-enhance"})", "0.04", 1},
      // The semantic size wins over the node's own size: "auto" is priced square.
      {"text_to_image", R"({"provider": "openai", "model": "gpt-image-2", "quality": "high", "size": "3840x2160",
                            "num_images": 2, "aspect_ratio": "auto"})",
       "0.422", 2},
      {"text_to_video", R"({"model": "kling-o3-pro", "generate_audio": false, "duration": 5})", "0.56", 1},
      {"text_to_video", R"({"provider": "byteplus", "model": "seedance-2", "resolution": "720p", "duration": 4})",
       "0.268884", 1},
      {"image_to_video", R"({"model": "sora-2"})", nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto& node = unified(c.type);
    const Mapping params = resolved(c.type, c.given);
    if (c.usd == nullptr) {
      EXPECT_THROW(node.estimate_cost(params), ValueError);
      // Without a price there is nothing to compare, so such a case ends here and its `count` is
      // not checked.
      continue;
    }
    // Both sides are compared as the text of a `Decimal`, so the amount has to match exactly,
    // without a floating-point tolerance.
    EXPECT_EQ(node.estimate_cost(params).to_string(), core::Decimal::parse(c.usd).to_string());
    // The same as the chosen declaration prices the translated parameters.
    const ProviderEntry& entry = provider_definition(map_of(c.type), params);
    // Repeats by hand what the node does inside: choose the declaration, translate, then ask it.
    // This catches a node that reaches the right figure by a path other than the chosen
    // declaration.
    const Mapping direct = provider_params(*entry.definition, params, *fixture_registry());
    EXPECT_EQ(node.estimate_cost(params).to_string(), entry.definition->estimate_cost(direct).to_string());
    EXPECT_EQ(node.fields().count_estimator(params, 1), c.count);
  }
}

// A unified node may carry out the OpenAI image operations its OpenAI route
// may: the managed plan check asks this role, never a list of type ids.
TEST(UnifiedProviderNodes, OpenAiImagePlanRoleComesFromTheOpenAiRoute) {
  const std::vector<std::pair<const char*, graph::OpenAiImagePlan>> cases = {
      {"image_to_image", graph::OpenAiImagePlan::EDIT},
      {"text_to_image", graph::OpenAiImagePlan::GENERATION},
      {"image_to_video", graph::OpenAiImagePlan::NONE},
      {"text_to_video", graph::OpenAiImagePlan::NONE},
  };
  for (const auto& [type, plan] : cases) {
    EXPECT_EQ(unified(type).fields().reviewed_plan.openai_image, plan) << type;
    // Starts true for NONE, which needs no supporting route. For EDIT and GENERATION, at least one
    // declaration in the node's map must carry the same role, so the node cannot claim an
    // operation that none of its providers offers.
    bool routed = plan == graph::OpenAiImagePlan::NONE;
    for (const auto& entry : map_of(type)) routed = routed || entry.definition->fields().reviewed_plan.openai_image == plan;
    EXPECT_TRUE(routed) << type;
  }
}

}  // namespace
}  // namespace tessary::nodes
