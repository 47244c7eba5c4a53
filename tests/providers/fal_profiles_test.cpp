// The fal execution profiles on small fixture documents: route lookup,
// canonical settings, output counts, the four billing rules with their
// rounding, and the catalogue's parameter widening.
#include "providers/fal_profiles.hpp"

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

// One image model with a text and an edit route, one pixels-billed model and
// a video model with image and keyframe routes.
Json fixture() {
  // Only a route with a batch_one block counts as an executable profile; "legacy" has none, which
  // is why routes() reports five entries and not six. The numbers are shared by the tests below:
  // the clip's default duration of 5 and its 24 frames per second decide both which keyframes fit
  // and what a clip costs, and alpha-one's 64 alignment decides how custom sizes round. Prices
  // appear both as integers and as text ("7500000"), so both forms have to be read. Changing a
  // value here means recalculating the expectations that use it.
  return core::parse_json(R"({"models": {
    "alpha-one": {"label": "Alpha One", "routes": {
      "text_to_image": {"endpoint": "fal-ai/alpha",
        "input": {"properties": {
          "prompt": {"type": "string"},
          "speed": {"type": "string", "enum": ["fast", "slow"], "default": "fast"},
          "num_images": {"type": "integer", "minimum": 1, "maximum": 3, "default": 1},
          "image_size": {"anyOf": [{"type": "string"}, {"$ref": "#/components/schemas/Size"}]},
          "seed": {"anyOf": [{"type": "integer"}, {"type": "null"}]},
          "steps": {"type": "integer", "minimum": 2, "maximum": 80, "default": 20},
          "mood": {"type": "string", "enum": ["calm", "wild"]},
          "grain": {"type": "integer", "minimum": 2, "maximum": 9},
          "tone": {"type": "number", "maximum": -1},
          "secret_field": {"type": "string"}},
          "required": ["prompt"]},
        "components": {"schemas": {"Size": {"type": "object", "properties": {"width": {"type": "integer"}, "height": {"type": "integer"}}}}},
        "reviewed_constraints": {"image_size": {"mode": "aligned_area", "presets": {"square_hd": [1024, 1024], "wide": [1280, 768]},
          "minimum": 256, "maximum": 2048, "alignment": 64, "round_up": true, "maximum_pixels": 4194304}},
        "batch_one": {"task": "text_to_image", "operation_id": "fal_alpha_text_v1", "operation_schema_version": 1,
          "defaults": {"image_size": "square_hd"}, "constants": {}, "private_fields": ["prompt", "secret_field"],
          "auxiliary_settings": {}, "media": {"minimum_images": 0, "maximum_images": 0, "content_types": ["image/png"]},
          "media_bindings": [], "seed_bounds": {"minimum": 0, "maximum": 1000},
          "billing": {"kind": "output_quality_tier", "setting": "speed", "tiers": ["fast", "slow"],
                      "nano_usd_per_output": [2500000, "7500000"]}}},
      "image_to_image": {"endpoint": "fal-ai/alpha/edit",
        "input": {"properties": {"prompt": {"type": "string"}, "image_urls": {"type": "array", "items": {"type": "string"}, "minItems": 1},
          "image_size": {"type": "object"}, "strength": {"type": "number", "minimum": 0.5, "maximum": 2, "default": 1}},
          "required": ["prompt", "image_urls"]},
        "batch_one": {"task": "image_to_image", "operation_id": "fal_alpha_edit_v1", "operation_schema_version": 1,
          "defaults": {}, "constants": {"strength": 1}, "private_fields": ["prompt", "image_urls"],
          "auxiliary_settings": {}, "media": {"minimum_images": 1, "maximum_images": 5, "content_types": ["image/png"]},
          "media_bindings": [{"mode": "list", "field": "image_urls"}],
          "size_choices": {"big": {"width": 2048, "height": 2048}, "small": {"width": 1024, "height": 1024}},
          "explicit_image_size": true, "allowed_image_sizes": [[2048, 2048], [1024, 1024]],
          "billing": {"kind": "output_geometry_tier", "sizes": [[1024, 1024], [2048, 2048]],
                      "nano_usd_per_output": [1000000, 4000000], "nano_usd_per_reference": "500000"}}},
      "legacy": {"endpoint": "fal-ai/alpha/old", "input": {"properties": {}}}}},
    "pixel-two": {"label": "Pixel Two", "routes": {
      "image_to_image": {"endpoint": "fal-ai/pixel",
        "input": {"properties": {"prompt": {"type": "string"}, "image_urls": {"type": "array"},
          "image_size": {"type": "object"}, "reasoning_level": {"type": "string", "enum": ["none", "high", "ultra"], "default": "none"}}},
        "batch_one": {"task": "image_to_image", "operation_id": "fal_pixel_v1", "operation_schema_version": 1,
          "defaults": {"image_size": {"width": 1000, "height": 1000}}, "constants": {}, "private_fields": ["prompt", "image_urls"],
          "auxiliary_settings": {}, "media": {"minimum_images": 1, "maximum_images": 9, "content_types": ["image/png"]},
          "media_bindings": [{"mode": "list", "field": "image_urls"}],
          "billing": {"kind": "output_pixels_with_capped_references", "reasoning": ["none", "high", "ultra"],
            "nano_usd_per_megapixel": 3, "pixels_per_megapixel": 1000000, "high_surcharge_nano_usd": 1000,
            "ultra_nano_usd_by_reference": [100, 200], "ultra_extra_reference_nano_usd": 50}}}}},
    "clip-three": {"label": "Clip Three", "routes": {
      "image_to_video": {"endpoint": "fal-ai/clip",
        "input": {"properties": {"prompt": {"type": "string"}, "image_url": {"type": "string"},
          "duration": {"type": "integer", "enum": [5, 10], "default": 5}, "resolution": {"type": "string", "enum": ["720p", "1080p"], "default": "720p"}}},
        "batch_one": {"task": "image_to_video", "operation_id": "fal_clip_v1", "operation_schema_version": 1,
          "defaults": {}, "constants": {}, "private_fields": ["prompt", "image_url"], "auxiliary_settings": {},
          "media": {"minimum_images": 1, "maximum_images": 1, "content_types": ["image/png"]},
          "media_bindings": [{"mode": "index", "field": "image_url", "index": 0}],
          "billing": {"kind": "output_frames_tier", "setting": "resolution", "tiers": ["720p", "1080p"],
            "frames_per_second": 24, "headroom_frames": 1, "nano_usd_per_second": [100000001, 200000000]}}},
      "keyframes": {"endpoint": "fal-ai/clip/keyframes",
        "input": {"properties": {"prompt": {"type": "string"}, "frames": {"type": "array"},
          "duration": {"type": "integer", "default": 5}}},
        "reviewed_constraints": {"keyframes": {"field": "frames", "index_field": "at", "unique": true,
          "duration_field": "duration", "frames_per_second": 24}},
        "batch_one": {"task": "keyframes_to_video", "operation_id": "fal_clip_keys_v1", "operation_schema_version": 1,
          "defaults": {}, "constants": {}, "private_fields": ["prompt", "frames"],
          "auxiliary_settings": {"keyframe_indices": {"type": "array", "items": {"type": "integer", "minimum": 0}, "default": [0]}},
          "media": {"minimum_images": 1, "maximum_images": 4, "content_types": ["image/png"]},
          "media_bindings": [{"mode": "keyframes", "field": "frames", "url_field": "url", "index_field": "at", "index_setting": "keyframe_indices"}],
          "billing": {"kind": "output_quality_tier", "setting": "duration", "tiers": [5, 10], "nano_usd_per_output": [7, 9]}}}}}}})");
}

// Built on first use and then shared by the tests as a const object, so no test can alter what
// another one sees. The single instance also matters for pointer comparisons: profile() and
// operation() can only return the same address when both are asked of the same object.
const FalProfiles& profiles() {
  static const FalProfiles instance(fixture());
  return instance;
}

TEST(FalProfiles, RoutesAndModelLists) {
  // A task may be spelled with hyphens, although the document's keys use underscores. An unknown
  // route or model gives a null pointer here instead of an exception, so callers must test the
  // result before using it.
  EXPECT_NE(profiles().profile("alpha-one", "image-to-image"), nullptr);
  EXPECT_EQ(profiles().profile("alpha-one", "text_to_video"), nullptr);
  EXPECT_EQ(profiles().profile("nobody", "text_to_image"), nullptr);
  // The clip model is absent because it has no route for this task; each listed model has one.
  EXPECT_EQ(profiles().models_for("image_to_image"), (std::vector<std::string>{"alpha-one", "pixel-two"}));
  EXPECT_EQ(profiles().models_for("text_to_image"), (std::vector<std::string>{"alpha-one"}));
  EXPECT_EQ(profiles().label("pixel-two"), "Pixel Two");
  // The two names show that the prefix is not uniform: "model" gains "fal_profile_" while
  // "image_size" gains just "fal_". The second is the key under which the settings tests pass a
  // size.
  EXPECT_EQ(FalProfiles::param_name("model"), "fal_profile_model");
  EXPECT_EQ(FalProfiles::param_name("image_size"), "fal_image_size");
  // The document's root has to be an object, so an empty array is refused by the constructor
  // itself and no half-usable instance exists.
  test::expect_error<ValueError>([] { FalProfiles bad(core::parse_json("[]")); },
                                 "fal execution profiles document is malformed");
}

TEST(FalProfiles, OperationBindings) {
  // The version is handed over as a JSON value and not as an int, because its JSON type is part of
  // the match.
  const auto found = profiles().operation("fal_alpha_edit_v1", core::parse_json("1"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->model, "alpha-one");
  EXPECT_EQ(found->task, "image_to_image");
  // Compares addresses, not contents: the binding points at the same stored route that profile()
  // returns, so it must not outlive the profiles object.
  EXPECT_EQ(found->route, profiles().profile("alpha-one", "image_to_image"));
  // A boolean, a float, another integer and a string are each rejected. The float needs care, as
  // nlohmann's JSON equality treats 1 and 1.0 as equal, so a plain value comparison would let
  // "1.0" through.
  for (const char* version : {"true", "1.0", "2", "\"1\""}) {
    EXPECT_FALSE(profiles().operation("fal_alpha_edit_v1", core::parse_json(version)).has_value()) << version;
  }
  // An unknown identifier is an empty optional, just like a wrong version, so a caller cannot tell
  // the two apart from the result.
  EXPECT_FALSE(profiles().operation("fal_nobody_v1", core::parse_json("1")).has_value());

  // The identifier and version select the route, and the second argument must then name the same
  // model and task. This guards against running an operation under a profile it was not created
  // for.
  const Json operation = core::parse_json(R"({"operation_id": "fal_clip_v1", "operation_schema_version": 1})");
  EXPECT_EQ(profiles()
                .bound_profile(operation, core::parse_json(R"({"task": "image_to_video", "model": "clip-three"})"))
                .model,
            "clip-three");
  // The tags are, in order, one without a task, one with an extra key, one naming a model that
  // does not own this operation, and a bare string. The object must hold exactly the two expected
  // keys, and every mismatch gives the same message.
  for (const char* tag : {R"({"model": "clip-three"})", R"({"model": "clip-three", "task": "image_to_video", "x": 1})",
                          R"({"model": "alpha-one", "task": "image_to_video"})", R"("clip-three")"}) {
    test::expect_error<ValueError>([&] { (void)profiles().bound_profile(operation, core::parse_json(tag)); },
                                   "The fal execution profile does not match its exact operation and schema");
  }
  // Here the tag is right and the version is wrong, which shows that a correct model and task do
  // not make up for an unknown operation version.
  test::expect_error<ValueError>(
      [&] {
        (void)profiles().bound_profile(
            core::parse_json(R"({"operation_id": "fal_clip_v1", "operation_schema_version": 2})"),
            core::parse_json(R"({"model": "clip-three", "task": "image_to_video"})"));
      },
      "The fal execution profile does not match its exact operation and schema");
}

// Runs each parameter set through settings(), which checks the values against the route's schema,
// fills in defaults, applies the route's constants and turns size names into width and height.
TEST(FalProfiles, SettingsTable) {
  // One row serves both outcomes: the last field holds JSON when the call should succeed and the
  // exact error text when it should throw.
  struct Case {
    const char* label;
    const char* model;
    const char* task;
    const char* params;
    const char* settings;  // expected canonical settings, or the refusal
  };
  // Several rows depend on the order of the checks. Custom sides go up to the next multiple of 64,
  // so 1000 becomes 16 x 64 = 1024 and 700 becomes 11 x 64 = 704. A width of 200 would round up to
  // exactly 256, the minimum, so it is only refused because the range is checked first. Keyframe
  // 500 fails because a 5 second clip at 24 frames per second has 120 frames. Fields without a
  // default, such as mood and grain, stay out of the result unless they are given.
  const Case cases[] = {
      {"defaults and presets", "alpha-one", "text_to_image", R"({})",
       R"({"speed": "fast", "num_images": 1, "image_size": {"width": 1024, "height": 1024}, "steps": 20})"},
      {"a seed of -1 is left out; private fields are ignored", "alpha-one", "text_to_image",
       R"({"seed": -1, "secret_field": "x", "prompt": "p", "fal_image_size": "wide"})",
       R"({"speed": "fast", "num_images": 1, "image_size": {"width": 1280, "height": 768}, "steps": 20})"},
      {"custom size rounded up to the alignment", "alpha-one", "text_to_image",
       R"({"fal_image_size": "custom", "fal_image_width": 1000, "fal_image_height": 700, "seed": 7})",
       R"({"speed": "fast", "num_images": 1, "image_size": {"width": 1024, "height": 704}, "seed": 7, "steps": 20})"},
      {"custom without sides is 1024 square", "alpha-one", "text_to_image", R"({"fal_image_size": "custom"})",
       R"({"speed": "fast", "num_images": 1, "image_size": {"width": 1024, "height": 1024}, "steps": 20})"},
      {"side below the minimum fails before rounding", "alpha-one", "text_to_image",
       R"({"fal_image_size": "custom", "fal_image_width": 200})",
       "Unsupported custom image size in the reviewed model settings"},
      {"float sides fail the schema", "alpha-one", "text_to_image",
       R"({"fal_image_size": "custom", "fal_image_width": 1024.0})",
       "Unsupported image size in the reviewed model settings"},
      {"seed outside its bounds", "alpha-one", "text_to_image", R"({"seed": 5000})",
       "Unsupported seed in the reviewed model settings"},
      {"value outside the schema", "alpha-one", "text_to_image", R"({"speed": "warp"})",
       "Unsupported speed in the reviewed model settings"},
      {"boolean is no integer", "alpha-one", "text_to_image", R"({"num_images": true})",
       "Unsupported num images in the reviewed model settings"},
      {"unknown route", "alpha-one", "text_to_video", R"({})", "Unsupported reviewed model route"},
      {"constant clash", "alpha-one", "image_to_image", R"({"strength": 1.5, "fal_image_size": "big"})",
       "Unsupported strength in the reviewed model settings"},
      {"equal constant", "alpha-one", "image_to_image", R"({"strength": 1.0, "fal_image_size": "big"})",
       R"({"image_size": {"width": 2048, "height": 2048}, "strength": 1})"},
      {"explicit size needed", "alpha-one", "image_to_image", R"({"fal_image_size": "huge"})",
       "This reviewed model requires an explicit image size"},
      {"size not allowed", "alpha-one", "image_to_image",
       R"({"fal_image_size": "custom", "fal_image_width": 512, "fal_image_height": 512})",
       "Unsupported reviewed output size"},
      {"keyframes from text", "clip-three", "keyframes_to_video", R"({"keyframe_indices": " 0, 24 ,48"})",
       R"({"duration": 5, "keyframe_indices": [0, 24, 48]})"},
      {"keyframes as JSON with whole floats", "clip-three", "keyframes_to_video",
       R"({"keyframe_indices": "[0, 24.0]"})", R"({"duration": 5, "keyframe_indices": [0, 24]})"},
      {"keyframe with a leading zero", "clip-three", "keyframes_to_video", R"({"keyframe_indices": "0, 024"})",
       "Unsupported keyframe indices in the reviewed model settings"},
      {"negative keyframe", "clip-three", "keyframes_to_video", R"({"keyframe_indices": "-1"})",
       "Unsupported keyframe indices in the reviewed model settings"},
      {"empty keyframe text", "clip-three", "keyframes_to_video", R"({"keyframe_indices": ""})",
       "Unsupported keyframe indices in the reviewed model settings"},
      {"keyframe beyond the clip", "clip-three", "keyframes_to_video", R"({"keyframe_indices": [0, 500]})",
       "Unsupported keyframes in the reviewed model settings"},
      {"repeated keyframe", "clip-three", "keyframes_to_video", R"({"keyframe_indices": [24, 24]})",
       "Unsupported keyframes in the reviewed model settings"},
  };
  // The label goes into each failure message, since all rows share the same assertions.
  for (const auto& c : cases) {
    // On a refusal row settings() has to throw before the comparison is reached, because the
    // expected text there is a message and not JSON.
    const auto outcome = test::outcome_of([&] {
      const Json settings = profiles().settings(c.model, c.task, params_of(c.params));
      EXPECT_EQ(settings, core::parse_json(c.settings)) << c.label << ": " << settings.dump();
    });
    // A non-empty kind means something was thrown. The message is compared with the same field, so
    // a row that expected JSON but threw also fails here, and no separate flag for the expected
    // outcome is needed.
    if (!outcome.kind.empty()) {
      EXPECT_EQ(outcome.message, c.settings) << c.label;
    }
  }
}

// A reference that loops back to itself, twice over, is refused rather than
// followed forever or through exponentially many paths.
TEST(FalProfiles, LoopingReferencesAreRefused) {
  // Node allows an integer or, twice, itself. With two self-references the number of paths doubles
  // at each level, so a depth limit alone would still leave about 2^n branches to try. The
  // document also shows that a route can do without an endpoint, an operation identifier and
  // defaults when only its settings are asked for.
  const FalProfiles looping(core::parse_json(R"({"models": {"m": {"routes": {"text_to_image": {
      "input": {"properties": {"prompt": {"type": "string"}, "shape": {"$ref": "#/components/schemas/Node"}}},
      "components": {"schemas": {"Node": {"anyOf": [{"type": "integer"}, {"$ref": "#/components/schemas/Node"},
                                                    {"$ref": "#/components/schemas/Node"}]}}},
      "batch_one": {"task": "text_to_image", "private_fields": ["prompt"], "media": {"minimum_images": 0, "maximum_images": 0},
                    "billing": {"kind": "output_quality_tier", "setting": "shape", "tiers": [1], "nano_usd_per_output": [1]}}}}}}})"));
  // The loop does not make the whole schema unusable: 1 matches the integer branch and is
  // accepted.
  EXPECT_EQ(looping.settings("m", "text_to_image", params_of(R"({"shape": 1})")), core::parse_json(R"({"shape": 1})"));
  // The text "x" matches no branch, so the search cannot stop early and has to deal with the loop.
  // The 256 KiB stack makes unbounded recursion fail quickly instead of depending on the size of
  // the default stack.
  test::run_with_stack(256 * 1024, [&] {
    test::expect_error<ValueError>(
        [&] { (void)looping.settings("m", "text_to_image", params_of(R"({"shape": "x"})")); },
        "Unsupported shape in the reviewed model settings");
  });
}

TEST(FalProfiles, RequestArguments) {
  // The count is per route and not per model: two each for alpha-one and clip-three and one for
  // pixel-two.
  EXPECT_EQ(profiles().routes().size(), 5U);
  // The entries keep the document's order, so index 1 is alpha-one's second route.
  EXPECT_EQ(profiles().routes()[1].key, "image_to_image");
  EXPECT_TRUE(profiles().profiles().contains("pixel-two"));

  // The user's prompt (trimmed), the settings in schema order, the URLs bound
  // by the route; the seed of -1 left out.
  const FalRequest text = profiles().arguments(
      "alpha-one", "text_to_image", params_of(R"({"seed": -1, "mood": "wild", "secret_field": "x"})"), "  a cat \n");
  EXPECT_EQ(text.endpoint, "fal-ai/alpha");
  // Compared as text because key order is part of the expectation, along with the values. The
  // secret_field parameter is missing from the output: it is listed as private, so a caller's
  // parameter cannot set it, and it is dropped without an error.
  EXPECT_EQ(core::to_compact_json(text.arguments),
            R"({"prompt":"a cat","speed":"fast","num_images":1,"image_size":{"width":1024,"height":1024},)"
            R"("steps":20,"mood":"wild"})");

  // The size has to be given, as this route demands an explicit one and would otherwise refuse
  // before any URL is bound. Two URLs lie within its range of one to five.
  const FalRequest edit = profiles().arguments("alpha-one", "image_to_image", params_of(R"({"fal_image_size": "big"})"),
                                               "p", {"https://u/1", "https://u/2"});
  // A "list" binding puts all the URLs into one array field, in the order they were connected.
  EXPECT_EQ(edit.arguments["image_urls"], core::parse_json(R"(["https://u/1", "https://u/2"])"));
  EXPECT_EQ(edit.arguments["prompt"], "p");

  // Keyframe positions fix the image count.
  const FalRequest keys =
      profiles().arguments("clip-three", "keyframes_to_video", params_of(R"({"keyframe_indices": "0, 24, 48"})"), "p",
                           {"https://k/0", "https://k/1", "https://k/2"});
  // Positions and URLs are paired by index: the third URL goes with the third position, 48. The
  // key names "url" and "at" come from the route's binding, so another route may use other names.
  EXPECT_EQ(keys.arguments["frames"][2], core::parse_json(R"({"url": "https://k/2", "at": 48})"));
  // The positions are an auxiliary setting, used to build the frames and then left out, since the
  // endpoint's schema has no such field.
  EXPECT_FALSE(keys.arguments.contains("keyframe_indices"));

  // Only the number of URLs matters to these refusals, so a row stores a count and the loop fills
  // in identical addresses.
  struct Refusal {
    const char* model;
    const char* task;
    const char* params;
    std::size_t urls;
    const char* message;
  };
  // The edit route takes one to five images, so 0 and 6 sit just outside both ends, and the text
  // route takes none at all. The keyframe row is the subtle one: two images are within the route's
  // own range of one to four, but three positions were given, so exactly three are needed. The
  // last row shows that invalid settings also stop a request from being built.
  const Refusal refusals[] = {
      {"alpha-one", "text_to_video", "{}", 0, "Unsupported reviewed model route"},
      {"alpha-one", "image_to_image", R"({"fal_image_size": "big"})", 0,
       "Connected image count differs from the reviewed model route"},
      {"alpha-one", "image_to_image", R"({"fal_image_size": "big"})", 6,
       "Connected image count differs from the reviewed model route"},
      {"alpha-one", "text_to_image", "{}", 1, "Connected image count differs from the reviewed model route"},
      {"clip-three", "keyframes_to_video", R"({"keyframe_indices": [0, 24, 48]})", 2,
       "Connected image count differs from the reviewed model route"},
      {"alpha-one", "text_to_image", R"({"mood": "sad"})", 0, "Unsupported mood in the reviewed model settings"},
  };
  // The parentheses in the vector's construction matter: they ask for that many copies of one
  // string, and a count of 0 gives an empty list.
  for (const auto& r : refusals) {
    test::expect_error<ValueError>(
        [&] {
          (void)profiles().arguments(r.model, r.task, params_of(r.params), "p",
                                     std::vector<std::string>(r.urls, "https://u/x"));
        },
        r.message);
  }
}

// Checks image limits in two steps: how settings narrow a route's limits, then how image
// descriptors are held against them.
TEST(FalProfiles, MediaCheck) {
  const Json& route = *profiles().profile("clip-three", "keyframes_to_video");
  const Json settings = core::parse_json(R"({"keyframe_indices": [0, 24]})");
  // Two positions lower the maximum from the route's 4 to 2. With no positions in the settings, as
  // in the next check, the route's own limit stands.
  EXPECT_EQ(profiles().media_requirements(route, settings)["maximum_images"], 2);
  EXPECT_EQ(profiles().media_requirements(route, Json::object())["maximum_images"], 4);

  // A route made up for this test, passed in directly: the limits are read from the route
  // argument, so it need not belong to the loaded document.
  Json strict = core::parse_json(R"({"batch_one": {"media": {"minimum_images": 1, "maximum_images": 2,
    "content_types": ["image/png", "image/jpeg"], "minimum_dimension": 64, "maximum_dimension": 4096,
    "maximum_bytes": 1000, "allow_alpha": false}}})");
  // The prepared flag tells whether the images are in their final form, with a known byte count.
  // It defaults to true, the stricter case.
  const auto check = [&](const char* descriptors, bool prepared = true) {
    profiles().validate_media(strict, Json::object(), core::parse_json(descriptors), prepared);
  };
  // Sits exactly on the limits (side 64, side 4096, 1000 bytes), which shows that they are
  // inclusive.
  check(R"([{"width": 64, "height": 4096, "content_type": "image/jpeg", "has_alpha": false, "byte_count": 1000}])");
  // The same kind of descriptor without a byte_count passes only because prepared is false; the
  // refused list below contains its prepared twin.
  check(R"([{"width": 64, "height": 64, "content_type": "image/png", "has_alpha": false}])", false);
  // An empty list falls short of the minimum of one image. A value that is not a list at all is
  // reported as a wrong count too, not as a bad image.
  test::expect_error<ValueError>([&] { check("[]"); }, "Connected image count differs from the reviewed model route");
  test::expect_error<ValueError>([&] { check(R"({"width": 1})"); },
                                 "Connected image count differs from the reviewed model route");
  // Apart from the last entry, which is no object, each descriptor breaks one rule. Sides must be
  // JSON integers, so 64.0 and true fail. A byte count must be present and between 1 and 1000. As
  // alpha is not allowed, has_alpha must be an explicit false: a missing or null value is refused,
  // because unknown is not taken to mean no alpha.
  const char* refused[] = {
      R"([{"width": 63, "height": 100, "content_type": "image/png", "has_alpha": false, "byte_count": 1}])",
      R"([{"width": 64, "height": 4097, "content_type": "image/png", "has_alpha": false, "byte_count": 1}])",
      R"([{"width": 64.0, "height": 64, "content_type": "image/png", "has_alpha": false, "byte_count": 1}])",
      R"([{"width": true, "height": 64, "content_type": "image/png", "has_alpha": false, "byte_count": 1}])",
      R"([{"width": 64, "height": 64, "content_type": "image/webp", "has_alpha": false, "byte_count": 1}])",
      R"([{"width": 64, "height": 64, "content_type": "image/png", "has_alpha": false, "byte_count": 1001}])",
      R"([{"width": 64, "height": 64, "content_type": "image/png", "has_alpha": false, "byte_count": 0}])",
      R"([{"width": 64, "height": 64, "content_type": "image/png", "has_alpha": false}])",
      R"([{"width": 64, "height": 64, "content_type": "image/png", "byte_count": 5}])",
      R"([{"width": 64, "height": 64, "content_type": "image/png", "has_alpha": null, "byte_count": 5}])",
      R"([7])",
  };
  for (const char* descriptors : refused) {
    test::expect_error<ValueError>([&] { check(descriptors); },
                                   "Connected image exceeds the reviewed model input constraints");
  }
}

// Takes a model without a task, and reads the limits of num_images from that model.
TEST(FalProfiles, OutputCount) {
  EXPECT_EQ(profiles().output_count("alpha-one", params_of(R"({})")), 1);
  EXPECT_EQ(profiles().output_count("alpha-one", params_of(R"({"num_images": 3})")), 3);
  // This model's schema has no num_images field, so the parameter is ignored and the count is 1,
  // however large the number given.
  EXPECT_EQ(profiles().output_count("pixel-two", params_of(R"({"num_images": 30})")), 1);
  // One above the maximum of 3, one below the minimum of 1, and a float that is refused although
  // its value is whole.
  for (const char* bad : {R"({"num_images": 4})", R"({"num_images": 0})", R"({"num_images": 2.0})"}) {
    test::expect_error<ValueError>([&] { (void)profiles().output_count("alpha-one", params_of(bad)); },
                                   "Unsupported output count in the reviewed model settings");
  }
}

// Covers each billing kind with figures small enough to follow by hand; one nano-dollar is
// 0.000000001 dollars.
TEST(FalProfiles, CostTable) {
  struct Case {
    const char* label;
    const char* model;
    const char* task;
    const char* params;
    // The number of connected images. When it is absent, the route's minimum image count is used
    // for pricing.
    std::optional<std::int64_t> inputs;
    const char* usd;
  };
  // References are added per image: big with three is 4,000,000 + 3 x 500,000 = 5,500,000
  // nano-dollars, and small with the assumed single one is 1,500,000. Ultra ignores pixels: two
  // references take the second list entry, 200, and five take 200 + 3 x 50 = 350. High adds 1000
  // to the pixel price of 3. The 1080p clip has 10 x 24 + 1 = 241 frames, so 200,000,000 x 241 /
  // 24 = 2,008,333,333.3 becomes ...334; rounding to the nearest would give ...333, so this row is
  // the one that pins rounding up.
  const Case cases[] = {
      // 2.5 million nano-dollars per fast image.
      {"quality tier", "alpha-one", "text_to_image", R"({"num_images": 3})", std::nullopt, "0.0075"},
      {"quality tier from a text price", "alpha-one", "text_to_image", R"({"speed": "slow"})", std::nullopt, "0.0075"},
      {"geometry with references", "alpha-one", "image_to_image", R"({"fal_image_size": "big"})", 3, "0.0055"},
      {"geometry at the minimum images", "alpha-one", "image_to_image", R"({"fal_image_size": "small"})", std::nullopt,
       "0.0015"},
      // 3 x 1,000,000 pixels x (2 + 1) / 1,000,000 = 9 nano-dollars.
      {"pixels billed once per input and output", "pixel-two", "image_to_image", R"({})", 2, "0.000000009"},
      {"pixels with the high surcharge", "pixel-two", "image_to_image", R"({"reasoning_level": "high"})", 0,
       "0.000001003"},
      {"ultra within the list", "pixel-two", "image_to_image", R"({"reasoning_level": "ultra"})", 2, "0.0000002"},
      {"ultra beyond the list", "pixel-two", "image_to_image", R"({"reasoning_level": "ultra"})", 5, "0.00000035"},
      // 100,000,001 x 121 / 24 = 504,166,671.7 nano-dollars, rounded up.
      {"frames rounded up", "clip-three", "image_to_video", R"({})", std::nullopt, "0.504166672"},
      {"frames at 1080p", "clip-three", "image_to_video", R"({"resolution": "1080p", "duration": 10})", std::nullopt,
       "2.008333334"},
  };
  // Both sides are decimals, so the comparison is exact down to the last nano-dollar and needs no
  // tolerance.
  for (const auto& c : cases) {
    EXPECT_EQ(profiles().estimate_cost(c.model, c.task, params_of(c.params), c.inputs), Decimal::parse(c.usd))
        << c.label;
  }
  // The ultra price list starts at one reference, so a count of zero has no price and must throw,
  // although zero is accepted at the high level in the table above.
  EXPECT_THROW(
      (void)profiles().estimate_cost("pixel-two", "image_to_image", params_of(R"({"reasoning_level": "ultra"})"), 0),
      ValueError);
}

// Merges the routes' fields into parameters a node already declares. The merged set has to admit
// what either side admits, because one declaration serves all the models offered for a task.
TEST(FalProfiles, CatalogueWidening) {
  // Each declaration meets the text route differently: a select with partly different choices, an
  // integer with a narrower range, a number without a maximum, and an integer where the route has
  // a select.
  const std::vector<graph::ParamSchema> declared = {
      graph::ParamSchema::build(params_of(
          R"({"name": "speed", "label": "Speed", "kind": "select", "default": "slow", "choices": ["slow", "medium"]})")),
      graph::ParamSchema::build(params_of(
          R"({"name": "num_images", "label": "Images", "kind": "integer", "default": 2, "minimum": 2, "maximum": 2})")),
      graph::ParamSchema::build(
          params_of(R"({"name": "steps", "label": "Steps", "kind": "number", "default": 10, "minimum": 5})")),
      graph::ParamSchema::build(params_of(R"({"name": "mood", "label": "Mood", "kind": "integer", "default": 1})")),
  };
  const auto widened = profiles().catalogue_params(declared, {"text_to_image"});
  std::vector<std::string> names;
  for (const auto& p : widened) names.push_back(p.name());
  // Declared parameters come first in their own order, followed by the new ones in schema order.
  // The size field expands into a choice and two sides, and the private prompt and secret_field
  // never appear. The checks below use these positions, so a new field in the fixture's text route
  // can shift them.
  EXPECT_EQ(names, (std::vector<std::string>{"speed", "num_images", "steps", "mood", "fal_image_size",
                                             "fal_image_width", "fal_image_height", "seed", "grain", "tone"}));
  // A missing default of 0 outside the field's bounds becomes the nearest
  // bound, so the declaration stays valid.
  EXPECT_EQ(widened[8].default_value(), core::Value(2));
  EXPECT_EQ(widened[9].default_value(), core::Value(-1));
  // An existing select keeps its default and gains the new choices after its own.
  EXPECT_EQ(widened[0].default_value(), core::Value("slow"));
  // The route offers fast and slow; slow is already there, so only fast is appended and no choice
  // is listed twice.
  EXPECT_EQ(widened[0].choices(), (core::List{core::Value("slow"), core::Value("medium"), core::Value("fast")}));
  EXPECT_EQ(widened[0].label(), "Speed");
  // Numeric bounds widen; a bound missing on one side stays missing.
  EXPECT_EQ(widened[1].minimum(), core::Value(1));
  // The declared range 2 to 2 and the route's 1 to 3 join to 1 to 3, while the declared default of
  // 2 wins over the route's 1.
  EXPECT_EQ(widened[1].maximum(), core::Value(3));
  EXPECT_EQ(widened[1].default_value(), core::Value(2));
  // The route's minimum of 2 is below the declared 5 and replaces it. Its maximum of 80 is not
  // adopted, since that would restrict a parameter that had no upper limit.
  EXPECT_EQ(widened[2].minimum(), core::Value(2));
  EXPECT_FALSE(widened[2].maximum().has_value());
  // A select met by an integer keeps the existing one.
  EXPECT_EQ(widened[3].kind(), graph::ParamKind::INTEGER);
  // The presets keep the document's order, and "custom" is added at the end to switch on the width
  // and height parameters. The default is the route's own default preset.
  EXPECT_EQ(widened[4].choices(), (core::List{core::Value("square_hd"), core::Value("wide"), core::Value("custom")}));
  EXPECT_EQ(widened[4].default_value(), core::Value("square_hd"));
  // The side limits come from the route's reviewed constraints, as the size schema itself sets
  // none.
  EXPECT_EQ(widened[5].minimum(), core::Value(256));
  EXPECT_EQ(widened[6].maximum(), core::Value(2048));
  // -1 stands for "no seed" and lies outside the route's bounds of 0 to 1000, so the minimum is
  // lowered to admit it. settings() then leaves such a seed out.
  EXPECT_EQ(widened[7].default_value(), core::Value(-1));
  EXPECT_EQ(widened[7].minimum(), core::Value(-1));

  // Both video modes together add the mode select; auxiliary settings arrive
  // with their label.
  const auto video = profiles().catalogue_params({}, {"image_to_video", "keyframes_to_video"});
  std::vector<std::string> video_names;
  for (const auto& p : video) video_names.push_back(p.name());
  EXPECT_EQ(video_names, (std::vector<std::string>{"duration", "resolution", "keyframe_indices", "fal_profile_task"}));
  // The image route bounds duration by its choices, the keyframe route not
  // at all, so the merged parameter is unbounded.
  EXPECT_EQ(video[0].kind(), graph::ParamKind::INTEGER);
  // Keeping 5 to 10 would forbid values the keyframe route accepts, so a side without a limit in
  // one route has none in the merge.
  EXPECT_FALSE(video[0].minimum().has_value());
  EXPECT_FALSE(video[0].maximum().has_value());
  // Asking for one task alone shows what the merge removed: the choices 5 and 10 become the
  // minimum and maximum of an integer parameter.
  const auto image_only = profiles().catalogue_params({}, {"image_to_video"});
  EXPECT_EQ(image_only[0].minimum(), core::Value(5));
  EXPECT_EQ(image_only[0].maximum(), core::Value(10));
  // This label is not derived from the field name, which would give "Keyframe Indices".
  EXPECT_EQ(video[2].label(), "Frame Positions");
  EXPECT_EQ(video[3].label(), "Video Mode");
  // The choices are the task names themselves, in underscore form, so a selected value can be used
  // directly as a route's task.
  EXPECT_EQ(video[3].choices(), (core::List{core::Value("image_to_video"), core::Value("keyframes_to_video")}));
  // Only duration and resolution remain: with a single video task there is nothing to choose, so
  // no mode select is added.
  EXPECT_EQ(image_only.size(), 2u);
}

TEST(FalProfiles, PackagedDocumentPricesItsModels) {
  // Uses the packaged document in place of the fixture, so a change to its models, their order or
  // their prices shows up here.
  const auto models = test::packaged_provider_models();
  EXPECT_EQ(models->fal_profiles->models_for("text_to_image"),
            (std::vector<std::string>{"ideogram-v3", "hunyuan-image-3"}));
  // Two images at 0.06 each. The image count argument is left off, as a text route has no
  // references to price.
  EXPECT_EQ(models->fal_profiles->estimate_cost("ideogram-v3", "text_to_image", params_of(R"({"num_images": 2})")),
            Decimal::parse("0.12"));
  // 1024 x 768 pixels x 20 nano-dollars per million, plus the high surcharge.
  EXPECT_EQ(models->fal_profiles->estimate_cost(
                "hunyuan-image-3", "text_to_image",
                params_of(R"({"fal_image_size": "landscape_4_3", "reasoning_level": "high"})")),
            Decimal::parse("0.025728640"));
}

}  // namespace
}  // namespace tessary::providers
