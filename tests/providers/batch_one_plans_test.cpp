// Reviewed batch-one plans on a small fixture document: input fields,
// canonical settings, input preparation through a working managed
// preparation (decoded once, alpha dropped or refused, nothing written after
// a refusal) and the plan check, one case per message.
#include "providers/batch_one_plans.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/error.hpp"
#include "image_io/image_result.hpp"
#include "image_io/opencv_codecs.hpp"
#include "support/managed_inputs_fake.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::providers {
namespace {

using core::Json;
using test::params_of;

// An image model with a text route and an opaque-only edit route, a model
// whose edit route takes alpha, and a video model with image and keyframe
// routes.
Json batch_one_fixture() {
  // The later tests lean on these numbers. The lumen edit route takes one to three images of at
  // least 8 pixels a side and 900000 bytes, without alpha, while glass sets no allow_alpha and
  // keeps it. A quality tier is the position in tiers, so high is 1 and a duration of 5 is 0.
  // Settings left out take the schema default, such as strength 0.5.
  return core::parse_json(R"({"models": {
    "lumen": {"label": "Lumen", "routes": {
      "text_to_image": {"endpoint": "fal-ai/lumen",
        "input": {"properties": {"prompt": {"type": "string"},
          "quality": {"type": "string", "enum": ["low", "high"], "default": "low"},
          "num_images": {"type": "integer", "minimum": 1, "maximum": 4, "default": 1}}, "required": ["prompt"]},
        "batch_one": {"task": "text_to_image", "operation_id": "lumen_text_v1", "operation_schema_version": 1,
          "defaults": {}, "constants": {}, "private_fields": ["prompt"], "auxiliary_settings": {},
          "media": {"minimum_images": 0, "maximum_images": 0, "content_types": ["image/png"]}, "media_bindings": [],
          "billing": {"kind": "output_quality_tier", "setting": "quality", "tiers": ["low", "high"], "nano_usd_per_output": [5, 9]}}},
      "image_to_image": {"endpoint": "fal-ai/lumen/edit",
        "input": {"properties": {"prompt": {"type": "string"}, "image_urls": {"type": "array", "items": {"type": "string"}},
          "quality": {"type": "string", "enum": ["low", "high"], "default": "low"},
          "strength": {"type": "number", "minimum": 0, "maximum": 1, "default": 0.5}}, "required": ["prompt", "image_urls"]},
        "batch_one": {"task": "image_to_image", "operation_id": "lumen_edit_v1", "operation_schema_version": 1,
          "defaults": {}, "constants": {}, "private_fields": ["prompt", "image_urls"], "auxiliary_settings": {},
          "media": {"minimum_images": 1, "maximum_images": 3, "content_types": ["image/png", "image/jpeg"],
                    "minimum_dimension": 8, "maximum_dimension": 2048, "maximum_bytes": 900000, "allow_alpha": false},
          "media_bindings": [{"mode": "list", "field": "image_urls"}],
          "billing": {"kind": "output_quality_tier", "setting": "quality", "tiers": ["low", "high"], "nano_usd_per_output": [5, 9]}}}}},
    "glass": {"label": "Glass", "routes": {
      "image_to_image": {"endpoint": "fal-ai/glass",
        "input": {"properties": {"prompt": {"type": "string"}, "image_url": {"type": "string"}}},
        "batch_one": {"task": "image_to_image", "operation_id": "glass_edit_v1", "operation_schema_version": 1,
          "defaults": {}, "constants": {}, "private_fields": ["prompt", "image_url"], "auxiliary_settings": {},
          "media": {"minimum_images": 1, "maximum_images": 1, "content_types": ["image/png"]},
          "media_bindings": [{"mode": "index", "field": "image_url", "index": 0}],
          "billing": {"kind": "output_quality_tier", "setting": "prompt", "tiers": [], "nano_usd_per_output": []}}}}},
    "reel": {"label": "Reel", "routes": {
      "image_to_video": {"endpoint": "fal-ai/reel",
        "input": {"properties": {"prompt": {"type": "string"}, "image_url": {"type": "string"}, "end_image_url": {"type": "string"},
          "duration": {"type": "integer", "enum": [5, 10], "default": 5}}},
        "batch_one": {"task": "image_to_video", "operation_id": "reel_video_v1", "operation_schema_version": 1,
          "defaults": {}, "constants": {}, "private_fields": ["prompt", "image_url", "end_image_url"], "auxiliary_settings": {},
          "media": {"minimum_images": 1, "maximum_images": 2, "content_types": ["image/png"]},
          "media_bindings": [{"mode": "index", "field": "image_url", "index": 0}, {"mode": "index", "field": "end_image_url", "index": 1}],
          "billing": {"kind": "output_quality_tier", "setting": "duration", "tiers": [5, 10], "nano_usd_per_output": [7, 9]}}},
      "keyframes": {"endpoint": "fal-ai/reel/keys",
        "input": {"properties": {"prompt": {"type": "string"}, "frames": {"type": "array"}, "duration": {"type": "integer", "default": 5}}},
        "batch_one": {"task": "keyframes_to_video", "operation_id": "reel_keys_v1", "operation_schema_version": 1,
          "defaults": {}, "constants": {}, "private_fields": ["prompt", "frames"],
          "auxiliary_settings": {"keyframe_indices": {"type": "array", "items": {"type": "integer", "minimum": 0}, "default": [0, 24]}},
          "media": {"minimum_images": 1, "maximum_images": 4, "content_types": ["image/png"]},
          "media_bindings": [{"mode": "keyframes", "field": "frames", "url_field": "url", "index_field": "at", "index_setting": "keyframe_indices"}],
          "billing": {"kind": "output_quality_tier", "setting": "duration", "tiers": [5, 10], "nano_usd_per_output": [7, 9]}}}}}}})");
}

// Parsed once, on first use, and shared read-only by the tests, so no test may depend on changing
// it.
const FalProfiles& batch_one_profiles() {
  static const FalProfiles instance(batch_one_fixture());
  return instance;
}

// Names follow from the task and the number of images alone. Later checks compare uploads and plan
// assets with this list in order, so a changed name or order here breaks both.
TEST(BatchOnePlans, InputFields) {
  using Fields = std::vector<std::string>;
  EXPECT_EQ(input_fields("image_to_video", 1), Fields{"start_image"});
  EXPECT_EQ(input_fields("image_to_video", 2), (Fields{"start_image", "end_image"}));
  // Video knows only a start and an end, so a third image adds no name.
  EXPECT_EQ(input_fields("image_to_video", 3), (Fields{"start_image", "end_image"}));
  // The first image is the source and the rest are references numbered from 0, so three images end
  // at reference_image_1.
  EXPECT_EQ(input_fields("image_to_image", 3), (Fields{"source_image", "reference_image_0", "reference_image_1"}));
  // Keyframes are named like an edit, not like the other video task.
  EXPECT_EQ(input_fields("keyframes_to_video", 1), Fields{"source_image"});
  // Without images there are no names for either task, and asking is not an error.
  EXPECT_EQ(input_fields("image_to_image", 0), Fields{});
  EXPECT_EQ(input_fields("image_to_video", 0), Fields{});
}

// Binding needs the operation and the tag to agree exactly. Settings are canonical when they hold
// each public field of the route, defaults written out, and nothing private.
TEST(BatchOnePlans, BindingAndCanonicalSettings) {
  const FalProfiles& profiles = batch_one_profiles();
  // The tag names the model and the task, the operation its id and schema version; bound_profile
  // takes both and refuses when they do not belong together.
  const Json operation = core::parse_json(R"({"operation_id": "lumen_edit_v1", "operation_schema_version": 1})");
  const auto binding =
      profiles.bound_profile(operation, core::parse_json(R"({"model": "lumen", "task": "image_to_image"})"));
  const std::string mismatch = "The fal execution profile does not match its exact operation and schema";
  // An additional key in the tag, or a task spelled with hyphens, is refused as firmly as a wrong
  // task, and with the same message.
  for (const char* tag : {R"({"model": "lumen", "task": "image_to_image", "extra": 1})",
                          R"({"model": "lumen", "task": "image-to-image"})"}) {
    test::expect_error<ValueError>([&] { profiles.bound_profile(operation, core::parse_json(tag)); }, mismatch);
  }

  // Settings that are already canonical come back unchanged, so a caller can compare or store the
  // result as it is.
  const Json canonical = core::parse_json(R"({"quality": "high", "strength": 0.5})");
  EXPECT_TRUE(core::json_equal(canonical_settings(profiles, binding, canonical), canonical));
  // Numbers compare by value.
  EXPECT_NO_THROW(canonical_settings(profiles, binding, core::parse_json(R"({"quality": "low", "strength": 1})")));
  struct Case {
    const char* settings;
    const char* message;
  };
  // Three ways to fail with different messages: not an object at all, an object with the wrong set
  // of fields, and a right set holding a value outside the schema.
  for (const Case& c : std::vector<Case>{
           {R"(["quality"])", "The reviewed fal creative settings are unavailable"},
           // A field with a schema default left out.
           {R"({"quality": "high"})", "The reviewed fal creative settings are not canonical"},
           // A private field is never part of the settings.
           {R"({"quality": "low", "strength": 0.5, "prompt": "x"})",
            "The reviewed fal creative settings are not canonical"},
           // Messages of the settings pass through.
           {R"({"quality": "mid", "strength": 0.5})", "Unsupported quality in the reviewed model settings"},
       }) {
    SCOPED_TRACE(c.settings);
    test::expect_error<ValueError>([&] { canonical_settings(profiles, binding, core::parse_json(c.settings)); },
                                   c.message);
  }
}

// Draws a repeatable pattern in which neighbouring pixels and channels differ. With four channels
// the last one is replaced by the given alpha, so 255 gives a fully opaque picture and any lower
// value a translucent one.
cv::Mat batch_one_picture(int width, int height, int channels, int alpha = 255) {
  // OpenCV takes rows before columns, so height comes first here although the function takes width
  // first.
  cv::Mat out(height, width, CV_8UC(channels));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* px = out.ptr<std::uint8_t>(y) + x * channels;
      // The mask keeps the sum within a byte. At x 63, y 47 and channel 2 it is 441 + 141 + 100 =
      // 682, stored as 170.
      for (int c = 0; c < channels; ++c) px[c] = static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50) & 0xFF);
      // Overwrites what the pattern put into channel 3; otherwise alpha would vary from pixel to
      // pixel and no picture would be opaque.
      if (channels == 4) px[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return out;
}

// A JSON value nested `depth` lists deep, built without recursion.
Json batch_one_deep(int depth) {
  // The innermost empty list is already the first level, so the loop adds depth - 1 more and a
  // depth of 1 gives just an empty list.
  Json value = Json::array();
  for (int i = 1; i < depth; ++i) {
    Json outer = Json::array();
    // Moving keeps each round cheap. A copy would walk the whole nest built so far, every time
    // round.
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// Puts a value nested 100,000 lists deep wherever a caller could supply one: the settings, the
// tag, an upload's field name and its media type. Each must end in an ordinary ValueError instead
// of exhausting the stack.
TEST(BatchOnePlans, DeepValuesAreRefusedNotFollowed) {
  const FalProfiles& profiles = batch_one_profiles();
  const auto binding =
      profiles.bound_profile(core::parse_json(R"({"operation_id": "lumen_edit_v1", "operation_schema_version": 1})"),
                             core::parse_json(R"({"model": "lumen", "task": "image_to_image"})"));
  Json supplied = core::parse_json(R"({"quality": "low", "strength": 0.5})");
  // Assigned into the parsed object, not written as text, so the JSON parser and its own handling
  // of depth play no part.
  supplied["quality"] = batch_one_deep(100'000);
  // The path does not exist and the request below approves nothing, yet the expected message is
  // about the field name: that check comes before the source is looked at.
  Json deep_uploads = core::parse_json(R"([{"source_path": "/nowhere.png", "content_type": "image/png"}])");
  deep_uploads[0]["field_name"] = batch_one_deep(100'000);
  // The field name is right this time, so the check of the names passes and the media type is the
  // first thing to be refused.
  Json deep_type = core::parse_json(R"([{"field_name": "source_image", "source_result": {}}])");
  deep_type[0]["content_type"] = batch_one_deep(100'000);
  test::ManagedInputsFake managed;
  ProfileInputRequest request{
      .operation = core::parse_json(R"({"operation_id": "lumen_edit_v1", "operation_schema_version": 1})"),
      .tag = core::parse_json(R"({"model": "lumen", "task": "image_to_image"})"),
      .creative_settings = core::parse_json(R"({"quality": "low", "strength": 0.5})"),
      .cache = "/nonexistent-cache",
      .render_result =
          [](const Json&) {
            // A usable picture, so a rendered source could not be the cause of a refusal here.
            return DecodedInput{.pixels = batch_one_picture(40, 30, 3), .icc_profile = std::nullopt, .owner = nullptr};
          },
      .authorize_source = [](const std::string&) { return false; },
      .byte_limit = PROVIDER_INPUT_BYTES,
      .aggregate_byte_limit = std::nullopt,
  };
  // The values are moved in and only ever read where they stand.
  ProfileInputRequest deep_tag = request;
  // The request is copied first and made deep afterwards, so the nested value itself is never
  // copied.
  deep_tag.tag["model"] = batch_one_deep(100'000);
  // 256 KiB spread over 100,000 levels leaves fewer than three bytes a level, so code that calls
  // itself once per level cannot finish on this stack.
  test::run_with_stack(256 * 1024, [&] {
    // Only the settings name the depth as the reason. The three other places answer with the
    // message they use for any value that does not match.
    EXPECT_EQ(test::message_of<ValueError>([&] { canonical_settings(profiles, binding, supplied); }),
              "Value is nested too deeply");
    EXPECT_EQ(test::message_of<ValueError>(
                  [&] { prepare_profile_inputs(profiles, managed, Json::array({Json::object()}), deep_tag); }),
              "The fal execution profile does not match its exact operation and schema");
    EXPECT_EQ(test::message_of<ValueError>([&] { prepare_profile_inputs(profiles, managed, deep_uploads, request); }),
              "The fal media fields differ from the reviewed model route");
    EXPECT_EQ(test::message_of<ValueError>([&] { prepare_profile_inputs(profiles, managed, deep_type, request); }),
              "Connected image exceeds the reviewed model input constraints");
  });
}

// --- input preparation -------------------------------------------------------

struct PreparationBench {
  // Holds the written pictures and, in a subfolder, the cache. A bench of its own gives each test
  // and each refusal case an empty cache.
  test::TempDir folder{"batch-one"};
  test::ManagedInputsFake managed;
  // The paths that count as approved on this computer. write_png adds to it; a file written in any
  // other way stays unapproved.
  std::vector<std::string> approved;
  // The descriptors handed to render_result, in call order, so a test can tell which connected
  // results were rendered and how often.
  std::vector<Json> rendered;

  // Writes a picture and approves its path in one step. The path is kept as the same string that
  // path.string() later puts into an upload.
  std::filesystem::path write_png(const std::string& name, const cv::Mat& pixels) {
    const auto path = folder / name;
    tessary::image_io::imwrite(path.string(), pixels);
    approved.push_back(path.string());
    return path;
  }

  // Builds a request whose two callbacks record into this bench and read from it. They capture
  // this, so the request must not be used after the bench is gone. The limits are the general
  // ones, and a test lowers or raises them on the returned value.
  ProfileInputRequest request(const char* operation, const char* tag, const char* settings) {
    return ProfileInputRequest{
        .operation = core::parse_json(operation),
        .tag = core::parse_json(tag),
        .creative_settings = core::parse_json(settings),
        .cache = folder / "cache",
        .render_result =
            [this](const Json& descriptor) {
              // Whatever the descriptor says, the result is a 40 by 30 picture with four channels
              // and full alpha, so a connected result goes through the alpha handling as well.
              rendered.push_back(descriptor);
              return DecodedInput{
                  .pixels = batch_one_picture(40, 30, 4), .icc_profile = std::nullopt, .owner = nullptr};
            },
        .authorize_source =
            [this](const std::string& path) {
              // Compares the path text exactly; another spelling of the same file would not be
              // approved.
              return std::find(approved.begin(), approved.end(), path) != approved.end();
            },
        .byte_limit = PROVIDER_INPUT_BYTES,
        .aggregate_byte_limit = std::nullopt,
    };
  }
  // The usual starting point: the edit route without alpha, with its settings at the schema
  // defaults and thus canonical.
  ProfileInputRequest lumen_edit() {
    return request(R"({"operation_id": "lumen_edit_v1", "operation_schema_version": 1})",
                   R"({"model": "lumen", "task": "image_to_image"})", R"({"quality": "low", "strength": 0.5})");
  }
  // Runs the real preparation rules against the fixture and this bench's managed fake, whose
  // counters the tests read afterwards.
  Json prepare(const Json& uploads, const ProfileInputRequest& request) {
    return prepare_profile_inputs(batch_one_profiles(), managed, uploads, request);
  }
  // Nothing in the bench creates this folder, so its existence means that a preparation got as far
  // as writing.
  bool cache_written() const { return std::filesystem::exists(folder / "cache"); }
};

// Covers both kinds of source in one call, a file on disk and a connected result. Both have an
// alpha channel that is 255 everywhere, which a route without alpha accepts by dropping the
// channel.
TEST(BatchOnePlans, PreparationDecodesOnceAndDropsFullAlpha) {
  PreparationBench bench;
  const auto source = bench.write_png("source.png", batch_one_picture(64, 48, 4));
  // The upload order follows input_fields for two images: the source first, then
  // reference_image_0.
  const Json uploads = Json::array(
      {Json::object({{"field_name", "source_image"}, {"source_path", source.string()}, {"content_type", "image/png"}}),
       Json::object({{"field_name", "reference_image_0"},
                     {"source_result", Json::object({{"id", "r1"}})},
                     {"content_type", "image/png"}})});
  ProfileInputRequest request = bench.lumen_edit();
  // Above the route's own 900000 on purpose, so the options checked below show which of the two
  // limits was passed on.
  request.byte_limit = 2'000'000;
  request.aggregate_byte_limit = 3'000'000;
  const Json prepared = bench.prepare(uploads, request);

  // The pixels serve both the checks and the prepared copy. A second decode would be wasted work
  // and could read a file that had changed since the checks.
  EXPECT_EQ(bench.managed.decodes(source), 1);
  // The descriptor must arrive unchanged and once only.
  EXPECT_EQ(bench.rendered, std::vector<Json>{Json::object({{"id", "r1"}})});
  // The opaque-only route gets three channels; the route's byte cap wins over
  // the caller's larger limit.
  EXPECT_EQ(bench.managed.last_channels(), (std::vector<int>{3, 3}));
  const ManagedInputOptions options = bench.managed.last_options();
  EXPECT_EQ(options.byte_limit, 900000);
  // The route sets no total of its own, so the caller's limit goes through as given.
  EXPECT_EQ(options.aggregate_byte_limit, 3'000'000);
  EXPECT_TRUE(options.allow_references);
  EXPECT_FALSE(options.allow_end_image);
  EXPECT_FALSE(options.allow_mask);
  // Equal to the route's maximum_images of 3.
  EXPECT_EQ(options.image_reference_limit, 3);
  EXPECT_TRUE(options.references_require_source);

  // Has to be an ASSERT, because the lines below index both entries.
  ASSERT_EQ(prepared["uploads"].size(), 2u);
  for (const auto& upload : prepared["uploads"]) {
    EXPECT_EQ(upload["has_alpha"], false);
    // The result no longer names the original file; from here on the digest identifies the
    // prepared copy.
    EXPECT_EQ(upload["source_path"], "");
    // A copy is filed under its digest, and its ending follows the content type: .png for
    // image/png and .jpg for the other type this route lists.
    EXPECT_TRUE(std::filesystem::exists(
        bench.folder / "cache" / "provider-input-v1" /
        (upload["prepared_sha256"].get<std::string>() + (upload["content_type"] == "image/png" ? ".png" : ".jpg"))));
  }
  // The results keep the order of the uploads, so an index still matches its field.
  EXPECT_EQ(prepared["uploads"][0]["field_name"], "source_image");
  EXPECT_EQ(prepared["uploads"][0]["width"], 64);
  EXPECT_EQ(prepared["uploads"][1]["field_name"], "reference_image_0");
}

// The counterpart to the opaque route. The same call with translucent pixels succeeds and the
// alpha channel survives, because glass does not forbid it.
TEST(BatchOnePlans, PreparationKeepsAlphaWhereTheRouteTakesIt) {
  PreparationBench bench;
  // Alpha 100 in every pixel, so dropping the channel would visibly change the picture.
  const auto source = bench.write_png("cutout.png", batch_one_picture(32, 32, 4, 100));
  // glass declares only private fields, so its canonical settings are an empty object.
  const Json prepared = bench.prepare(
      Json::array({Json::object(
          {{"field_name", "source_image"}, {"source_path", source.string()}, {"content_type", "image/png"}})}),
      bench.request(R"({"operation_id": "glass_edit_v1", "operation_schema_version": 1})",
                    R"({"model": "glass", "task": "image_to_image"})", "{}"));
  EXPECT_EQ(prepared["uploads"][0]["has_alpha"], true);
  EXPECT_EQ(prepared["uploads"][0]["content_type"], "image/png");
  // One image only: no references, and the reference limit is at least 1.
  EXPECT_FALSE(bench.managed.last_options().allow_references);
  EXPECT_EQ(bench.managed.last_options().image_reference_limit, 1);
}

// Each case must fail before the managed preparation is called, which the last two checks of the
// loop confirm. A refusal therefore leaves no copy behind.
TEST(BatchOnePlans, PreparationRefusals) {
  struct Case {
    const char* name;
    // Uploads; "<good>", "<translucent>", "<tiny>" and "<unapproved>" name
    // files the case writes.
    const char* uploads;
    // The whole message the caller sees, so a case also shows which check came first.
    const char* message;
    // Canonical settings for the edit route; only the first case replaces them.
    const char* settings = R"({"quality": "low", "strength": 0.5})";
  };
  // The cases are built so that just one rule is broken. The one with too many images uses the
  // right names for four images, which passes the check of the names and leaves the count, four
  // against a maximum of three, to be refused. A missing source gets the same answer as an
  // unapproved one.
  const std::vector<Case> cases = {
      {"not canonical", R"([{"field_name": "source_image", "source_path": "<good>", "content_type": "image/png"}])",
       "The reviewed fal creative settings are not canonical", R"({"quality": "low"})"},
      {"empty list", "[]", "A reviewed fal input list is required"},
      {"not a list", "{}", "A reviewed fal input list is required"},
      {"field order", R"([{"field_name": "reference_image_0", "source_path": "<good>", "content_type": "image/png"}])",
       "The fal media fields differ from the reviewed model route"},
      {"upload not an object", R"(["<good>"])", "The fal media fields differ from the reviewed model route"},
      {"too many",
       R"([{"field_name": "source_image", "source_path": "<good>", "content_type": "image/png"},
           {"field_name": "reference_image_0", "source_path": "<good>", "content_type": "image/png"},
           {"field_name": "reference_image_1", "source_path": "<good>", "content_type": "image/png"},
           {"field_name": "reference_image_2", "source_path": "<good>", "content_type": "image/png"}])",
       "Connected image count differs from the reviewed model route"},
      {"unknown key",
       R"([{"field_name": "source_image", "source_path": "<good>", "content_type": "image/png", "name": "x"}])",
       "Invalid provider input descriptor"},
      {"unapproved", R"([{"field_name": "source_image", "source_path": "<unapproved>", "content_type": "image/png"}])",
       "The provider input source is not approved on this computer"},
      {"no source", R"([{"field_name": "source_image", "content_type": "image/png"}])",
       "The provider input source is not approved on this computer"},
      {"one translucent pixel",
       R"([{"field_name": "source_image", "source_path": "<translucent>", "content_type": "image/png"}])",
       "Connected image exceeds the reviewed model input constraints"},
      {"below the minimum side",
       R"([{"field_name": "source_image", "source_path": "<tiny>", "content_type": "image/png"}])",
       "Connected image exceeds the reviewed model input constraints"},
      {"media type the route does not list",
       R"([{"field_name": "source_image", "source_path": "<good>", "content_type": "image/webp"}])",
       "Connected image exceeds the reviewed model input constraints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case, so an earlier case cannot leave a cache folder or a count behind.
    PreparationBench bench;
    const auto good = bench.write_png("good.png", batch_one_picture(20, 20, 3));
    cv::Mat translucent = batch_one_picture(20, 20, 4);
    // One pixel, at row 7 and column 9, is a single step below full. Opaque means 255 in every
    // pixel, not nearly so or on average.
    translucent.at<cv::Vec4b>(7, 9)[3] = 254;
    const auto translucent_file = bench.write_png("translucent.png", translucent);
    // 20 wide but only 4 high: one side under the minimum of 8 is enough to be refused.
    const auto tiny = bench.write_png("tiny.png", batch_one_picture(20, 4, 3));
    const auto unapproved = bench.folder / "unapproved.png";
    // Written directly and not through write_png, so the file exists and is readable but is not on
    // the approved list.
    tessary::image_io::imwrite(unapproved.string(), batch_one_picture(20, 20, 3));
    std::string text = c.uploads;
    for (const auto& [token, path] : std::vector<std::pair<std::string, std::filesystem::path>>{
             {"<good>", good}, {"<translucent>", translucent_file}, {"<tiny>", tiny}, {"<unapproved>", unapproved}}) {
      // Replaces each occurrence and searches again from the start. The case with too many images
      // has four. This ends only because the inserted paths do not contain the token themselves.
      for (auto at = text.find(token); at != std::string::npos; at = text.find(token)) {
        text.replace(at, token.size(), path.string());
      }
    }
    ProfileInputRequest request = bench.lumen_edit();
    request.creative_settings = core::parse_json(c.settings);
    // The replaced text is parsed only now, so a path has to be valid inside a JSON string.
    test::expect_error<ValueError>([&] { bench.prepare(core::parse_json(text), request); }, c.message);
    // Zero preparations and no cache folder together show that the refusal came from the route's
    // own checks and not from inside the preparation.
    EXPECT_EQ(bench.managed.preparations(), 0);
    EXPECT_FALSE(bench.cache_written());
  }
}

// A digest returned by the preparation is not taken on trust. prepare_profile_inputs reads each
// copy back, so a file that changed in between stops the run before a quote.
TEST(BatchOnePlans, PreparationReadsEveryCopyBack) {
  // A preparation whose copy changed on disk before it is read back.
  class Tampering final : public ManagedInputPreparation {
   public:
    // Keeps only a reference, so the wrapped fake has to outlive this object; here the bench is
    // declared first.
    explicit Tampering(const test::ManagedInputsFake& real) : real_(real) {}
    // Lets the real preparation finish and then spoils the first copy on disk, while the returned
    // description still carries the digest of the good one.
    Json prepare_managed_inputs(const std::vector<ManagedUpload>& uploads,
                                const ManagedInputOptions& options) const override {
      Json out = real_.prepare_managed_inputs(uploads, options);
      const Json& upload = out["uploads"][0];
      // Works out the same file name the cache uses, from the digest and the content type. If that
      // naming changes, this line has to change with it.
      const auto file =
          options.cache / "provider-input-v1" /
          (upload["prepared_sha256"].get<std::string>() + (upload["content_type"] == "image/png" ? ".png" : ".jpg"));
      test::spit(file, "not the copy");
      return out;
    }
    // Passed on unchanged, so the refusal comes from the ordinary reading of a prepared copy and
    // not from this test class.
    std::filesystem::path read_prepared_input(const std::filesystem::path& cache, std::string_view digest,
                                              std::string_view type) const override {
      return real_.read_prepared_input(cache, digest, type);
    }
    DecodedInput source_pixels(const std::filesystem::path& path) const override { return real_.source_pixels(path); }

   private:
    const test::ManagedInputsFake& real_;
  };
  PreparationBench bench;
  const auto source = bench.write_png("source.png", batch_one_picture(20, 20, 3));
  const Tampering tampering(bench.managed);
  // The message asks for a new preparation, which is the way out: the cached copy no longer
  // matches its digest.
  test::expect_error<ValueError>(
      [&] {
        prepare_profile_inputs(
            batch_one_profiles(), tampering,
            Json::array({Json::object(
                {{"field_name", "source_image"}, {"source_path", source.string()}, {"content_type", "image/png"}})}),
            bench.lumen_edit());
      },
      "The prepared input changed. Prepare it again before quoting.");
}

// --- plan check --------------------------------------------------------------

constexpr const char* DIGEST = "1111111111111111111111111111111111111111111111111111111111111111";

// An image from the store. Its source size and time are left unset, so a plan can only identify it
// by content digest. The alpha flag is what the handle reports, not what the pixels contain.
image_io::ImageResult batch_one_stored(bool has_alpha = false) {
  image_io::ImageResult image;
  image.path = "/store/images/a.npy";
  image.content_sha256 = DIGEST;
  image.width = 64;
  image.height = 48;
  image.has_alpha = has_alpha;
  image.name = "stored";
  return image;
}

// An image read from a file the user picked. With the source size known, a plan may name it by
// path, with or without a byte size, and leave the digest out.
image_io::ImageResult batch_one_source(bool has_alpha = false) {
  image_io::ImageResult image;
  image.path = "/home/me/ref.png";
  image.content_sha256 = "2222222222222222222222222222222222222222222222222222222222222222";
  image.width = 32;
  image.height = 32;
  image.has_alpha = has_alpha;
  image.name = "ref";
  image.source_size = 1234;
  image.source_mtime_ns = 5;
  return image;
}

// 16-bit BGRA pixels of the image's size, full alpha but at one pixel.
cv::Mat batch_one_wide_picture(const image_io::ImageResult& image, std::uint16_t one_alpha) {
  // Rows first, so height leads. Every pixel starts at 65535 alpha, which is full for 16 bits.
  cv::Mat pixels(static_cast<int>(image.height), static_cast<int>(image.width), CV_16UC4,
                 cv::Scalar(1000, 2000, 3000, 65535));
  // The one differing pixel is the very last, so a check that stops early or samples only the
  // start would miss it.
  pixels.at<cv::Vec<std::uint16_t, 4>>(pixels.rows - 1, pixels.cols - 1)[3] = one_alpha;
  return pixels;
}

// All that validate_execution_plan needs beside the profiles: the reviewed plan, and the node's
// own parameters, inputs and image loader that it is compared with. The tests take a matching case
// and change it.
struct PlanCase {
  Json plan;
  core::Mapping params;
  core::Mapping inputs;
  ImageLoad load;
};

// A plan for the opaque-only edit route with a stored image and one source
// reference whose handle reports alpha (its pixels load fully opaque).
PlanCase batch_one_edit_plan() {
  // Each half of the case has to agree with the other, so a change to the plan here usually needs
  // one in params or inputs as well.
  PlanCase c;
  // The tier is "1" because high is the second entry of the route's tiers, and counts are written
  // as strings. The stored image is declared by digest, the reference by path and byte size.
  c.plan = core::parse_json(R"({
    "node_id": "n1", "node_type": "image_to_image",
    "operation": {"id": "lumen_edit_v1", "schema_version": 1},
    "fal_profile": {"model": "lumen", "task": "image_to_image"},
    "provider_inputs": {"prompt": "a cat", "creative_settings": {"quality": "high", "strength": 0.5},
                        "source_image": {"asset_ref": "source_image"}, "reference_image_0": {"asset_ref": "reference_image_0"}},
    "input_assets": [
      {"field_name": "source_image", "content_type": "image/png", "content_sha256": "1111111111111111111111111111111111111111111111111111111111111111"},
      {"field_name": "reference_image_0", "content_type": "image/jpeg", "source_path": "/home/me/ref.png", "byte_size": 1234}],
    "billable_settings": {"output_count": "1", "quality_tier": "1"}})");
  // strength is left out, so the native settings must fill in 0.5 to equal the plan's creative
  // settings.
  c.params = params_of(R"({"model": "lumen", "quality": "high"})");
  // The connected image becomes source_image, and the collection below becomes the numbered
  // references.
  c.inputs.set("image", batch_one_stored().to_value());
  c.inputs.set("reference", image_io::ReferenceCollection{{batch_one_source(true)}}.to_value());
  // Gives four channels with full alpha at the size the handle states. The reference claims to
  // have alpha, so the check has to look at the pixels, and finding them opaque it accepts the
  // image.
  c.load = [](const image_io::ImageResult& image) {
    return batch_one_picture(static_cast<int>(image.width), static_cast<int>(image.height), 4);
  };
  return c;
}

// The same idea for a start and an end image. No loader is set, which is enough here because
// neither handle reports alpha.
PlanCase batch_one_video_plan() {
  PlanCase c;
  // A duration of 5 is the first tier, hence "0". The end image is declared by path alone, which
  // shows that byte_size may be missing.
  c.plan = core::parse_json(R"({
    "node_id": "v1", "node_type": "video_fal_image_to_video",
    "operation": {"id": "reel_video_v1", "schema_version": 1},
    "fal_profile": {"model": "reel", "task": "image_to_video"},
    "provider_inputs": {"prompt": "waves", "creative_settings": {"duration": 5},
                        "start_image": {"asset_ref": "start_image"}, "end_image": {"asset_ref": "end_image"}},
    "input_assets": [
      {"field_name": "start_image", "content_type": "image/png", "content_sha256": "1111111111111111111111111111111111111111111111111111111111111111"},
      {"field_name": "end_image", "content_type": "image/png", "source_path": "/home/me/ref.png"}],
    "billable_settings": {"output_count": "1", "quality_tier": "0"}})");
  // The duration is not given, so the native side takes the default of 5.
  c.params = params_of(R"({"model": "reel"})");
  c.inputs.set("image", batch_one_stored().to_value());
  c.inputs.set("end_image", batch_one_source().to_value());
  return c;
}

// A refused plan throws, so simply returning means that the plan matched.
void check_batch_one_plan(const PlanCase& c) {
  validate_execution_plan(batch_one_profiles(), c.plan, c.params, c.inputs, c.load);
}

// These plans have to pass untouched, because the refusals below start from the first two. If one
// of them stopped matching, a refusal could appear for the wrong reason.
TEST(BatchOnePlans, MatchingPlansPass) {
  EXPECT_NO_THROW(check_batch_one_plan(batch_one_edit_plan()));
  EXPECT_NO_THROW(check_batch_one_plan(batch_one_video_plan()));
  // 16-bit pixels whose alpha is full everywhere count as opaque too.
  PlanCase deep_samples = batch_one_edit_plan();
  // 65535 in every pixel, the last one included, so this differs from the refused 16-bit case by a
  // single step in a single sample.
  deep_samples.load = [](const image_io::ImageResult& image) { return batch_one_wide_picture(image, 65535); };
  EXPECT_NO_THROW(check_batch_one_plan(deep_samples));

  // Starts from the video plan and turns it into the keyframes route, which needs the operation,
  // the tag, the parameters, the inputs and the assets to change together.
  PlanCase keyframes = batch_one_video_plan();
  keyframes.plan["operation"]["id"] = "reel_keys_v1";
  keyframes.plan["fal_profile"]["task"] = "keyframes_to_video";
  // The video node picks its route by this parameter; without it the native side would still
  // expect image_to_video.
  keyframes.params = params_of(R"({"model": "reel", "fal_profile_task": "keyframes_to_video"})");
  // Clears the end image taken over from the video plan, which belongs to another route.
  keyframes.inputs = {};
  keyframes.inputs.set("image", batch_one_stored().to_value());
  keyframes.inputs.set("references", image_io::ReferenceCollection{{batch_one_source()}}.to_value());
  // keyframe_indices is an auxiliary setting and not given in the parameters, so its default of 0
  // and 24 has to show up in the creative settings.
  keyframes.plan["provider_inputs"] = core::parse_json(
      R"({"prompt": "p", "creative_settings": {"duration": 5, "keyframe_indices": [0, 24]},
          "source_image": {"asset_ref": "source_image"}, "reference_image_0": {"asset_ref": "reference_image_0"}})");
  // Asset names must follow the keyframes naming, although the files behind them stay the same.
  keyframes.plan["input_assets"][1]["field_name"] = "reference_image_0";
  keyframes.plan["input_assets"][0]["field_name"] = "source_image";
  keyframes.plan["billable_settings"] = core::parse_json(R"({"output_count": "1", "quality_tier": "0"})");
  EXPECT_NO_THROW(check_batch_one_plan(keyframes));

  // The route without images: the asset list is empty but present, and no loader is needed. Two
  // images are asked for, so output_count is "2", and low quality is tier "0".
  PlanCase text;
  text.plan = core::parse_json(R"({"node_type": "fal_text_to_image",
    "operation": {"id": "lumen_text_v1", "schema_version": 1}, "fal_profile": {"model": "lumen", "task": "text_to_image"},
    "provider_inputs": {"prompt": "p", "creative_settings": {"quality": "low", "num_images": 2}},
    "input_assets": [], "billable_settings": {"output_count": "2", "quality_tier": "0"}})");
  text.params = params_of(R"({"model": "lumen", "num_images": 2})");
  // An unconnected input arrives as null.
  text.inputs.set("image", core::Value());
  EXPECT_NO_THROW(check_batch_one_plan(text));
}

// Each case makes a fresh matching plan, spoils it and names the expected message. The message is
// what shows which comparison refused it, so moving a check ahead of another can change the
// results here.
TEST(BatchOnePlans, PlanRefusals) {
  using Edit = std::function<void(PlanCase&)>;
  struct Case {
    const char* name;
    // Chooses the plan to start from: the video one when true, otherwise the edit.
    bool video;
    // Receives the whole case, so it can change the plan, the parameters, the inputs or the
    // loader.
    Edit edit;
    const char* message;
  };
  const char* const bind = "The fal execution profile does not match its exact operation and schema";
  const char* const invalid_plan = "The reviewed fal execution plan is invalid.";
  const char* const declarations = "The reviewed fal media declarations differ from the resolved inputs";
  const char* const exceeds = "Connected image exceeds the reviewed model input constraints";
  const char* const unavailable = "The reviewed fal input pixels are unavailable";
  // Some entries test the type and not the value. A schema version of 1.0 is refused although it
  // equals 1, and true is not accepted as a byte size. Others remove something: a missing asset,
  // digest or loader must be refused and not skipped.
  const std::vector<Case> cases = {
      {"plan not an object", false, [](PlanCase& c) { c.plan = Json::array(); }, invalid_plan},
      {"operation not an object", false, [](PlanCase& c) { c.plan["operation"] = "lumen_edit_v1"; }, invalid_plan},
      {"operation without id", false, [](PlanCase& c) { c.plan["operation"].erase("id"); }, invalid_plan},
      {"schema version 1.0", false, [](PlanCase& c) { c.plan["operation"]["schema_version"] = 1.0; }, bind},
      {"tag with another task", false, [](PlanCase& c) { c.plan["fal_profile"]["task"] = "text_to_image"; }, bind},
      {"model differs", false, [](PlanCase& c) { c.params.set("model", "glass"); },
       "The reviewed fal model differs from its native node"},
      {"unknown video mode", true, [](PlanCase& c) { c.params.set("fal_profile_task", "loop"); },
       "Unsupported reviewed video input mode"},
      {"keyframes mode on an image-to-video route", true,
       [](PlanCase& c) { c.params.set("fal_profile_task", "keyframes_to_video"); },
       "The reviewed fal route differs from its native node"},
      {"node type of another task", false, [](PlanCase& c) { c.plan["node_type"] = "text_to_image"; },
       "The reviewed fal route differs from its native node"},
      {"settings the schema refuses", false, [](PlanCase& c) { c.params.set("quality", "mid"); },
       "Unsupported quality in the reviewed model settings"},
      {"lora connected", false, [](PlanCase& c) { c.inputs.set("loras", core::List{}); },
       "This reviewed route does not accept the connected media inputs"},
      {"references on image-to-video", true,
       [](PlanCase& c) { c.inputs.set("references", batch_one_source().to_value()); },
       "This reviewed route does not accept connected References"},
      {"end image on an edit", false, [](PlanCase& c) { c.inputs.set("end_image", batch_one_source().to_value()); },
       "This reviewed route does not accept an end image"},
      {"mask connected", false, [](PlanCase& c) { c.inputs.set("mask", batch_one_stored().to_value()); },
       "The reviewed fal media inputs are invalid"},
      {"no start image", true, [](PlanCase& c) { c.inputs.set("image", core::Value()); },
       "The reviewed fal media inputs are invalid"},
      {"references that are not images", false, [](PlanCase& c) { c.inputs.set("reference", "cat.png"); },
       "The reviewed fal media inputs are invalid"},
      {"provider inputs with an extra key", false,
       [](PlanCase& c) { c.plan["provider_inputs"]["negative_prompt"] = "x"; },
       "The reviewed fal creative settings differ from native settings"},
      {"creative settings differ", false,
       [](PlanCase& c) { c.plan["provider_inputs"]["creative_settings"]["quality"] = "low"; },
       "The reviewed fal creative settings differ from native settings"},
      {"one asset missing", false, [](PlanCase& c) { c.plan["input_assets"].erase(1); },
       "The reviewed fal media declarations are invalid"},
      {"assets not a list", false, [](PlanCase& c) { c.plan["input_assets"] = Json::object(); },
       "The reviewed fal media declarations are invalid"},
      {"asset not an object", false, [](PlanCase& c) { c.plan["input_assets"][0] = "source_image"; }, declarations},
      {"asset for another field", false,
       [](PlanCase& c) { c.plan["input_assets"][0]["field_name"] = "reference_image_0"; }, declarations},
      {"field not bound to its asset", false,
       [](PlanCase& c) {
         // A field has to point to the asset of its own name; a reference to any other name is
         // refused even though the asset itself is declared properly.
         c.plan["provider_inputs"]["source_image"] = Json::object({{"asset_ref", "x"}});
       },
       declarations},
      {"media type the route does not take", false,
       [](PlanCase& c) { c.plan["input_assets"][0]["content_type"] = "image/webp"; }, declarations},
      {"digest differs", false, [](PlanCase& c) { c.plan["input_assets"][0]["content_sha256"] = "00"; }, declarations},
      {"no digest and no path", false, [](PlanCase& c) { c.plan["input_assets"][0].erase("content_sha256"); },
       declarations},
      {"no digest for an image of unknown source size", false,
       [](PlanCase& c) {
         c.plan["input_assets"][0].erase("content_sha256");
         // This is the stored image's true path, and it is still refused: without a known source
         // size on the handle a path does not identify the contents, so the digest is required.
         c.plan["input_assets"][0]["source_path"] = "/store/images/a.npy";
       },
       declarations},
      {"source path differs", false, [](PlanCase& c) { c.plan["input_assets"][1]["source_path"] = "/tmp/x.png"; },
       declarations},
      {"byte size differs", false, [](PlanCase& c) { c.plan["input_assets"][1]["byte_size"] = 1235; }, declarations},
      {"byte size as a boolean", false, [](PlanCase& c) { c.plan["input_assets"][1]["byte_size"] = true; },
       declarations},
      {"no image loader", false, [](PlanCase& c) { c.load = nullptr; }, unavailable},
      {"loader fails", false,
       [](PlanCase& c) { c.load = [](const image_io::ImageResult&) -> cv::Mat { throw OSError("gone"); }; },
       unavailable},
      {"one pixel at alpha 254", false,
       [](PlanCase& c) {
         // The size and channel count are right, so the single alpha value is the only thing left
         // to object to.
         c.load = [](const image_io::ImageResult& image) {
           cv::Mat pixels = batch_one_picture(static_cast<int>(image.width), static_cast<int>(image.height), 4);
           // Row 3, column 3, one step below 255. The reference claims alpha and is therefore
           // loaded, and this pixel makes it truly translucent.
           pixels.at<cv::Vec4b>(3, 3)[3] = 254;
           return pixels;
         };
       },
       exceeds},
      {"loaded pixels of another shape", false,
       [](PlanCase& c) { c.load = [](const image_io::ImageResult&) { return batch_one_picture(8, 8, 4); }; }, exceeds},
      {"16-bit pixels with one alpha at 65534", false,
       [](PlanCase& c) {
         // One step below full in 16 bits. Reduced to 8 bits the value would become 255 and look
         // opaque, so the samples must be compared at their own depth.
         c.load = [](const image_io::ImageResult& image) { return batch_one_wide_picture(image, 65534); };
       },
       exceeds},
      {"three loaded channels", false,
       [](PlanCase& c) { c.load = [](const image_io::ImageResult&) { return batch_one_picture(32, 32, 3); }; },
       exceeds},
      {"image below the minimum side", false,
       [](PlanCase& c) {
         image_io::ImageResult small = batch_one_stored();
         // 4 is below the route's minimum of 8. The size comes from the handle, so the plan's
         // digest still matches and the dimension is what gets refused.
         small.width = 4;
         c.inputs.set("image", small.to_value());
       },
       exceeds},
      {"no billable settings", false, [](PlanCase& c) { c.plan.erase("billable_settings"); },
       "The reviewed fal billable settings differ from native settings"},
      {"operation id nested deeply", false, [](PlanCase& c) { c.plan["operation"]["id"] = batch_one_deep(100'000); },
       bind},
      {"tag nested deeply", false, [](PlanCase& c) { c.plan["fal_profile"]["task"] = batch_one_deep(100'000); }, bind},
      {"creative settings nested deeply", false,
       [](PlanCase& c) { c.plan["provider_inputs"]["creative_settings"]["quality"] = batch_one_deep(100'000); },
       "The reviewed fal creative settings differ from native settings"},
      {"asset field nested deeply", false,
       [](PlanCase& c) { c.plan["input_assets"][0]["field_name"] = batch_one_deep(100'000); }, declarations},
      {"billable settings nested deeply", false,
       [](PlanCase& c) { c.plan["billable_settings"]["output_count"] = batch_one_deep(100'000); },
       "The reviewed fal billable settings differ from native settings"},
      {"billable settings differ", true, [](PlanCase& c) { c.plan["billable_settings"]["quality_tier"] = "1"; },
       "The reviewed fal billable settings differ from native settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew each time, so one edit cannot leak into the next case.
    PlanCase plan = c.video ? batch_one_video_plan() : batch_one_edit_plan();
    c.edit(plan);
    // The small stack matters for the deeply nested entries, where a comparison that calls itself
    // once per level would crash instead of throwing. The other cases run the same way for the
    // sake of one loop. The edit is made before, on the normal stack.
    test::run_with_stack(256 * 1024,
                         [&] { test::expect_error<ValueError>([&] { check_batch_one_plan(plan); }, c.message); });
  }
}

}  // namespace
}  // namespace tessary::providers
