// The prices of the provider video, video tool and 3D nodes: every row of the
// fal video and 3D tables as exact decimals, Seedance from the BytePlus
// profiles, the refusals, and a fal profile video model priced for the task
// that will actually run.
#include "video/video_prices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "image_io/image_result.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_locations.hpp"

namespace tessary::video {
namespace {

using core::Decimal;
using core::Mapping;
using core::Value;
using test::params_of;

// The function-local static parses web/minimax_contracts.json on the first call; later calls share
// that one const contract, so a test cannot change it for the others.
std::shared_ptr<const providers::MiniMaxContract> packaged_minimax() {
  static const auto contract = std::make_shared<const providers::MiniMaxContract>(
      storage::read_contract_file(std::filesystem::path(tessary::test::source_root()) / "web" /
                                  "minimax_contracts.json")
          .parse());
  return contract;
}

// This instance holds the packaged tables and is shared by the tests that need them unchanged. A
// test that needs other models builds its own VideoPrices from a copied ProviderModels, so its
// changes do not reach this one.
const VideoPrices& video_prices() {
  static const VideoPrices instance(test::packaged_provider_models(), packaged_minimax());
  return instance;
}

// The price is kept as decimal text because a double literal such as 0.2884 would already carry a
// binary rounding error into the expected value.
struct VideoPriceCase {
  const char* params;
  const char* usd;
};

// Each row's JSON text goes through the rule, and the result is compared as text with the expected
// price parsed by the same Decimal type. The check does not stop at a mismatch, so one run reports
// each wrong row, named by its params.
void expect_video_prices(const std::function<Decimal(const Mapping&)>& rule,
                         std::initializer_list<VideoPriceCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(rule(params_of(c.params)).to_string(), Decimal::parse(c.usd).to_string()) << c.params;
  }
}

// A refusal must be a ValueError with exactly this message. If the rule returns a price, the line
// after the call records the failure; an exception of another type is not caught here and fails
// the test by itself.
void expect_refusal(const std::function<Decimal(const Mapping&)>& rule, const char* params, const char* message) {
  try {
    rule(params_of(params));
    ADD_FAILURE() << "priced " << params;
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), message) << params;
  }
}

// Rows are a rate per second times the duration: veo-3.1 at 0.4 gives 3.2 for 8 s, and seedance-2
// at 720p at 0.3034 gives 1.2136 for 4 s. For the Kling models the rate depends on generate_audio
// instead of the resolution.
TEST(VideoPrices, FalVideoRateTable) {
  const auto rule = [](const Mapping& p) { return video_prices().fal_video_cost(p, VideoMode::TEXT); };
  // Several rows pin the fallback for a resolution the model has no rate for, where letter case
  // counts. seedance-2-mini with "480P" costs 0.1547 for 1 s, which is its 720p rate (0.6188 / 4),
  // and minimax-h3 with "480p" or "1080P" costs its 768P rate of 0.06. An unknown model is not
  // refused either: it is priced at 0.1 per second.
  expect_video_prices(rule, {
                                {R"({"model": "seedance-2-fast", "duration": 4})", "0.9676"},
                                {R"({"model": "seedance-2-mini", "resolution": "480p", "duration": 4})", "0.2884"},
                                {R"({"model": "seedance-2-mini", "resolution": "720p", "duration": 4})", "0.6188"},
                                {R"({"model": "seedance-2-mini", "resolution": "480P", "duration": 1})", "0.1547"},
                                {R"({"model": "seedance-2.5", "resolution": "480p", "duration": 2})", "0.441"},
                                {R"({"model": "seedance-2.5", "resolution": "1080p", "duration": 2})", "0.946"},
                                {R"({"model": "seedance-2", "resolution": "1080p", "duration": 4})", "2.728"},
                                {R"({"model": "seedance-2", "resolution": "720p", "duration": 4})", "1.2136"},
                                {R"({"model": "kling-o3-standard", "generate_audio": true, "duration": 5})", "0.56"},
                                {R"({"model": "kling-o3-standard", "generate_audio": false, "duration": 5})", "0.42"},
                                {R"({"model": "kling-o3-pro", "generate_audio": true, "duration": 5})", "0.7"},
                                {R"({"model": "kling-o3-pro", "generate_audio": false, "duration": 5})", "0.56"},
                                {R"({"model": "kling-v3-pro", "generate_audio": true, "duration": 5})", "0.84"},
                                {R"({"model": "kling-v3-pro", "generate_audio": false, "duration": 5})", "0.56"},
                                {R"({"model": "veo-3.1", "duration": 8})", "3.2"},
                                {R"({"model": "minimax-h3", "resolution": "480P", "duration": 10})", "0.5"},
                                {R"({"model": "minimax-h3", "resolution": "768P", "duration": 10})", "0.6"},
                                {R"({"model": "minimax-h3", "resolution": "2K", "duration": 10})", "1.3"},
                                {R"({"model": "minimax-h3", "resolution": "4K", "duration": 10})", "1.6"},
                                {R"({"model": "minimax-h3", "resolution": "1080P", "duration": 1})", "0.06"},
                                {R"({"model": "minimax-h3", "resolution": "480p", "duration": 1})", "0.06"},
                                {R"({"model": "minimax-h3-max-turbo", "resolution": "480P", "duration": 6})", "0.15"},
                                {R"({"model": "minimax-h3-max-turbo", "resolution": "768P", "duration": 6})", "0.24"},
                                {R"({"model": "minimax-h3-max-turbo", "resolution": "1080P", "duration": 6})", "0.48"},
                                {R"({"model": "minimax-h3-max-turbo", "resolution": "4K", "duration": 6})", "0.24"},
                                {R"({"model": "minimax-h3-max", "resolution": "480P", "duration": 6})", "0.3"},
                                {R"({"model": "minimax-h3-max", "resolution": "768P", "duration": 6})", "0.48"},
                                {R"({"model": "minimax-h3-max", "resolution": "1080P", "duration": 6})", "0.96"},
                                {R"({"model": "minimax-h3-max", "resolution": "2K", "duration": 6})", "0.48"},
                                {R"({"model": "some-future-model", "duration": 3})", "0.3"},
                                // Defaults: seedance-2 at 720p for 4 s.
                                {R"({})", "1.2136"},
                            });
}

// With exact text the products stay exact: 0.92 x 0.4 = 0.368 and 0.3 x 0.2419 = 0.07257. A
// duration taken at its full binary expansion would leave a long tail of digits and fail the text
// comparison.
TEST(VideoPrices, DurationEntersThroughItsShortestText) {
  // Image mode is used here, and veo-3.1 still costs 0.4 per second as in the text mode table: 30
  // s gives 12.
  const auto rule = [](const Mapping& p) { return video_prices().fal_video_cost(p, VideoMode::IMAGE); };
  // 0.1 + 0.2 in binary is 0.30000000000000004; the text 0.3 is priced.
  expect_video_prices(rule, {{R"({"model": "veo-3.1", "duration": 0.92})", "0.368"},
                             {R"({"model": "seedance-2-fast", "duration": 0.3})", "0.07257"},
                             {R"({"model": "veo-3.1", "duration": 30})", "12"}});
  // JSON has no spelling for NaN or infinity, so these durations are set on the mapping directly.
  // Neither has a decimal value, and both must end in a ValueError instead of a price.
  Mapping nan = params_of(R"({"model": "veo-3.1"})");
  nan.set("duration", Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_THROW(video_prices().fal_video_cost(nan, VideoMode::TEXT), ValueError);
  nan.set("duration", Value(std::numeric_limits<double>::infinity()));
  EXPECT_THROW(video_prices().fal_video_cost(nan, VideoMode::TEXT), ValueError);
}

// One row leaves the duration out and the other gives 8 s, yet both expect the same message, so
// the refusal depends on the model and not on its settings.
TEST(VideoPrices, SoraIsRefused) {
  const auto rule = [](const Mapping& p) { return video_prices().fal_video_cost(p, VideoMode::TEXT); };
  for (const char* params : {R"({"model": "sora-2"})", R"({"model": "sora-2-pro", "duration": 8})"}) {
    // The message is copied into a std::string to get a null-terminated pointer. The temporary
    // lives until the end of the full expression, so the pointer stays valid during the call.
    expect_refusal(rule, params, std::string(SORA_END_OF_LIFE_MESSAGE).c_str());
  }
}

// A Seedance model the BytePlus profiles list as retired cannot be priced
// through fal.
TEST(VideoPrices, RetiredSeedanceIsRefused) {
  // The contract is parsed anew into a local document, since the next step edits it.
  core::Json resource = storage::read_contract_file(std::filesystem::path(tessary::test::source_root()) / "web" /
                                                    "byteplus-execution-profiles.json")
                            .parse();
  // The whole list is replaced, so in this fixture seedance-1.5-pro is the one retired model,
  // whatever the packaged file holds.
  resource["retired_models"] = core::Json::array({"seedance-1.5-pro"});
  // The struct is copied before its byteplus pointer is replaced. Assigning through the shared
  // packaged object would change the prices seen by other tests.
  auto models = std::make_shared<providers::ProviderModels>(*test::packaged_provider_models());
  // The profiles are built against the image model registry of the same copy, so both describe the
  // same set of models.
  models->byteplus = std::make_shared<const providers::BytePlusProfiles>(resource, *models->image_model_registry);
  const VideoPrices fixture(models, packaged_minimax());
  const auto rule = [&](const Mapping& p) { return fixture.fal_video_cost(p, VideoMode::IMAGE); };
  expect_refusal(rule, R"({"model": "seedance-1.5-pro"})", std::string(SEEDANCE_RETIRED_MESSAGE).c_str());
  // Only models of the Seedance family are checked; others keep their rate.
  expect_video_prices(rule, {{R"({"model": "seedance-2", "duration": 4})", "1.2136"}});
}

TEST(VideoPrices, ModelLists) {
  const auto& fal = video_prices().fal_video_models();
  // Order matters as well as content, because the comparison is element by element. Both sora
  // models belong to the list even though pricing them is refused, so being listed does not mean
  // having a price.
  const std::vector<std::string> head{"seedance-2.5",      "seedance-2",     "seedance-2-fast",      "seedance-2-mini",
                                      "kling-o3-standard", "kling-o3-pro",   "kling-v3-pro",         "veo-3.1",
                                      "minimax-h3",        "minimax-h3-max", "minimax-h3-max-turbo", "sora-2",
                                      "sora-2-pro"};
  // This has to stop the test when the list is too short, since the next line forms an iterator
  // head.size() places past the beginning. Longer lists pass: profile video models come after
  // these names.
  ASSERT_GE(fal.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(fal.begin(), fal.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  EXPECT_EQ(video_prices().direct_seedance_models(), (std::vector<std::string>{"seedance-2", "seedance-2-fast"}));
  EXPECT_EQ(std::string(VIDEO_ASPECTS[0]), "auto");
  EXPECT_EQ(MODELS_3D.size(), 7u);
}

TEST(VideoPrices, SeedanceFromTheBytePlusProfiles) {
  // A frame is added to 24 per second, so 4 s is 97 frames and 5 s is 121. For the fast model at
  // 720p, 12 s gives 289 frames and 900 x 289 = 260,100 tokens; at 1,400,000 per thousand tokens
  // and the factor 1.10 that is 0.400554.
  const auto rule = [](const Mapping& p) { return video_prices().seedance_cost(p); };
  // tokens = ceil(largest pixels x (24 x duration + 1) / 1024); nano-dollars =
  // ceil(tokens x rate / 1000 x 1.10).
  expect_video_prices(rule, {
                                // 480p: 864 x 496 = 428,544 px; 97 frames: 40,594.5 -> 40,595 tokens x 2,800,000.
                                {R"({"model": "seedance-2", "resolution": "480p", "duration": 4})", "0.12503260"},
                                // 720p: 921,600 px x 97 / 1024 = 87,300 tokens.
                                {R"({"model": "seedance-2", "resolution": "720p", "duration": 4})", "0.268884"},
                                // 1080p at its own rate: 2,073,600 x 121 / 1024 = 245,025 tokens x 3,200,000.
                                {R"({"model": "seedance-2", "resolution": "1080p", "duration": 5})", "0.862488"},
                                {R"({"model": "seedance-2-fast", "resolution": "720p", "duration": 12})", "0.400554"},
                                // Without a duration the profile default (5 s) serves.
                                {R"({})", "0.335412"},
                            });
  // The model is judged before the settings, each with its own message. seedance-2.5 has a price
  // in the fal table but is not among the direct models, so it is refused here.
  expect_refusal(rule, R"({"model": "seedance-2.5"})", "Unsupported direct Seedance model.");
  expect_refusal(rule, R"({"model": "seedream-v4"})", "Unsupported direct Seedance model.");
  // Settings outside the profile.
  for (const char* params :
       {R"({"model": "seedance-2-fast", "resolution": "1080p"})", R"({"model": "seedance-2", "duration": 3})",
        R"({"model": "seedance-2", "duration": 30})", R"({"model": "seedance-2", "duration": 4.5})",
        R"({"model": "seedance-2", "resolution": "720P"})"}) {
    expect_refusal(rule, params, "Invalid BytePlus estimate settings.");
  }
}

TEST(VideoPrices, VideoTools) {
  // The rate is 0.0008 per output megapixel: 12.5 gives 0.01 and zero gives a price of zero, not a
  // refusal. The 1e15 row checks that a very large input is still multiplied exactly.
  expect_video_prices(VideoPrices::upscale_cost, {{R"({"output_megapixels": 12.5})", "0.01"},
                                                  {R"({"output_megapixels": 0})", "0"},
                                                  {R"({"output_megapixels": 0.1})", "0.00008"},
                                                  {R"({"output_megapixels": 1e15})", "800000000000"}});
  // At 0.0013 per compute second, 100 s costs 0.13 and 0.3 s costs 0.00039.
  expect_video_prices(VideoPrices::interpolation_cost,
                      {{R"({"compute_seconds": 100})", "0.13"}, {R"({"compute_seconds": 0.3})", "0.00039"}});
}

TEST(VideoPrices, ThreeDTable) {
  // Tripo prices are sums: 0.2 for the bare shape, 0.1 more for texture or PBR at standard quality
  // or 0.2 at detailed, and 0.2 more for detailed geometry, so the fullest row is 0.2 + 0.2 + 0.2
  // = 0.6. hunyuan3d-v3.1-pro starts at 0.375 and adds 0.15 for PBR and 0.15 for the face count of
  // 600000; a count of 500000.0 is treated like the integer. An unlisted trellis resolution takes
  // the 1024 price.
  expect_video_prices(
      VideoPrices::fal_3d_cost,
      {
          {R"({"model": "tripo-h3.1"})", "0.3"},
          {R"({"model": "tripo-h3.1", "tripo_texture": false, "tripo_pbr": true, "tripo_texture_quality": "detailed"})",
           "0.4"},
          {R"({"model": "tripo-h3.1", "tripo_texture": false, "tripo_pbr": false, "tripo_geometry_quality": "detailed"})",
           "0.4"},
          {R"({"model": "tripo-h3.1", "tripo_texture": true, "tripo_pbr": false, "tripo_texture_quality": "detailed", "tripo_geometry_quality": "detailed"})",
           "0.6"},
          {R"({"model": "tripo-h3.1", "tripo_texture": false, "tripo_pbr": false})", "0.2"},
          {R"({"model": "rodin-v2"})", "0.4"},
          {R"({"model": "rodin-v2", "generation_tier": "HighPack"})", "1.2"},
          {R"({"model": "sam-3d"})", "0.02"},
          {R"({"model": "meshy-6"})", "0.8"},
          {R"({"model": "trellis-2", "trellis_resolution": "512"})", "0.25"},
          {R"({"model": "trellis-2", "trellis_resolution": "1024"})", "0.3"},
          {R"({"model": "trellis-2", "trellis_resolution": "1536"})", "0.35"},
          {R"({"model": "trellis-2", "trellis_resolution": "2048"})", "0.3"},
          {R"({"model": "hunyuan3d-v3.1-pro", "hunyuan_enable_pbr": false, "face_count": 500000})", "0.375"},
          {R"({"model": "hunyuan3d-v3.1-pro", "hunyuan_enable_pbr": true, "face_count": 500000})", "0.525"},
          {R"({"model": "hunyuan3d-v3.1-pro", "hunyuan_enable_pbr": true, "face_count": 600000})", "0.675"},
          {R"({"model": "hunyuan3d-v3.1-pro", "hunyuan_enable_pbr": false, "face_count": 500000.0})", "0.375"},
          {R"({"model": "hunyuan3d-v3.1-rapid", "rapid_enable_pbr": true})", "0.375"},
          {R"({"model": "hunyuan3d-v3.1-rapid", "rapid_enable_pbr": false})", "0.225"},
          {R"({"model": "unknown-3d"})", "0.3"},
          {R"({})", "0.4"},
      });
  // The quality names are matched exactly, so "Standard" is refused. The last row switches texture
  // and PBR off and still expects a refusal for an empty texture quality: the setting is checked
  // even when it adds nothing to the price.
  for (const char* params :
       {R"({"model": "tripo-h3.1", "tripo_texture_quality": "ultra"})",
        R"({"model": "tripo-h3.1", "tripo_geometry_quality": "Standard"})",
        R"({"model": "tripo-h3.1", "tripo_texture": false, "tripo_pbr": false, "tripo_texture_quality": ""})"}) {
    expect_refusal(VideoPrices::fal_3d_cost, params, "Tripo quality must be standard or detailed.");
  }
}

// Builds a reference input of `count` images carrying a size and a name but no pixels, which is
// enough where only the presence of views matters.
Value references(std::size_t count) {
  image_io::ReferenceCollection collection;
  for (std::size_t i = 0; i < count; ++i) {
    image_io::ImageResult image;
    image.width = 64;
    image.height = 64;
    image.name = "view";
    collection.items.push_back(image);
  }
  return collection.to_value();
}

TEST(VideoPrices, ThreeDInputPriceCountsViews) {
  // The base price here is 0.375 + 0.15 + 0.15 = 0.675. Views add a flat 0.15 however many there
  // are: one image and two images both give 0.825.
  const Mapping pro = params_of(R"({"model": "hunyuan3d-v3.1-pro", "hunyuan_enable_pbr": true, "face_count": 600000})");
  const auto with = [&](std::optional<Value> value) {
    Mapping inputs;
    // An absent optional leaves the key out, while Value() sets the key to a null value. Both
    // inputs must give the price without views.
    if (value) inputs.set("references", *value);
    return VideoPrices::fal_3d_input_cost(pro, inputs).to_string();
  };
  EXPECT_EQ(with(std::nullopt), Decimal::parse("0.675").to_string());
  EXPECT_EQ(with(Value()), Decimal::parse("0.675").to_string());
  EXPECT_EQ(with(references(0)), Decimal::parse("0.675").to_string());
  EXPECT_EQ(with(references(2)), Decimal::parse("0.825").to_string());
  // A list is searched for views inside it: the null entry is skipped and the collection beside it
  // counts. On the next line nothing but a null and an empty list is found, so no surcharge
  // applies.
  EXPECT_EQ(with(Value(core::List{Value(), references(1)})), Decimal::parse("0.825").to_string());
  EXPECT_EQ(with(Value(core::List{Value(), Value(core::List{})})), Decimal::parse("0.675").to_string());
  // A value not known while planning counts as a view: the estimate stays a
  // ceiling of what the item will cost.
  EXPECT_EQ(with(Value("planned")), Decimal::parse("0.825").to_string());
  // Other models ignore the views.
  Mapping inputs;
  inputs.set("references", references(3));
  EXPECT_EQ(VideoPrices::fal_3d_input_cost(params_of(R"({"model": "meshy-6"})"), inputs).to_string(),
            Decimal::parse("0.8").to_string());
  // Deeply nested lists are walked without recursion.
  Value nested = references(1);
  // Each pass wraps the previous value in one more list, leaving a single image 200 levels down
  // that must still be found.
  for (int i = 0; i < 200; ++i) nested = Value(core::List{std::move(nested)});
  inputs.set("references", nested);
  EXPECT_EQ(VideoPrices::fal_3d_input_cost(pro, inputs).to_string(), Decimal::parse("0.825").to_string());
}

// A fal profile video model with a text and an image route at different
// prices: each mode is priced by the route its handler runs.
TEST(VideoPrices, ProfileVideoModelIsPricedForTheTaskThatRuns) {
  // The two routes differ in task, operation id and first price. Tiers and prices pair up by
  // position, so a duration of 5 costs `price` nano-dollars and 10 costs 1; picking the wrong tier
  // would show at once as a price near zero.
  const auto route = [](const char* task, const char* id, const char* price) {
    return std::string(R"({"endpoint": "fal-ai/wave/)") + task + R"(",
        "input": {"properties": {"prompt": {"type": "string"},
          "duration": {"type": "integer", "enum": [5, 10], "default": 5}}},
        "batch_one": {"task": ")" +
           task + R"(", "operation_id": ")" + id + R"(", "operation_schema_version": 1,
          "defaults": {}, "constants": {}, "private_fields": ["prompt"], "auxiliary_settings": {},
          "media": {"minimum_images": 0, "maximum_images": 1, "content_types": ["image/png"]}, "media_bindings": [],
          "billing": {"kind": "output_quality_tier", "setting": "duration", "tiers": [5, 10],
                      "nano_usd_per_output": [)" +
           price + R"(, 1]}}})";
  };
  // 100000000 nano-dollars is 0.1 and 300000000 is 0.3, so the price alone tells which route was
  // used.
  const core::Json document =
      core::parse_json(std::string(R"({"models": {"wave-one": {"label": "Wave", "routes": {)") +
                       R"("text_to_video": )" + route("text_to_video", "fal_wave_text_v1", "100000000") +
                       R"(, "image_to_video": )" + route("image_to_video", "fal_wave_image_v1", "300000000") + "}}}}");
  // As with the retired model test, a copy receives the new profiles and the shared packaged
  // models keep theirs.
  auto models = std::make_shared<providers::ProviderModels>(*test::packaged_provider_models());
  models->fal_profiles = std::make_shared<const providers::FalProfiles>(document);
  const VideoPrices fixture(models, packaged_minimax());
  EXPECT_EQ(fixture.profile_video_models(), std::vector<std::string>{"wave-one"});
  // The profile model is appended after the built-in names, which keeps the fixed head of the list
  // in place.
  EXPECT_EQ(fixture.fal_video_models().back(), "wave-one");
  const Mapping params = params_of(R"({"model": "wave-one", "duration": 5, "fal_profile_task": "image_to_video"})");
  // Text mode runs text_to_video whatever the video mode select holds.
  EXPECT_EQ(fixture.fal_video_cost(params, VideoMode::TEXT).to_string(), Decimal::parse("0.1").to_string());
  // Image mode gives 0.3 here with the task setting present, and the next check gives the same
  // price with the setting left out.
  EXPECT_EQ(fixture.fal_video_cost(params, VideoMode::IMAGE).to_string(), Decimal::parse("0.3").to_string());
  EXPECT_EQ(fixture.fal_video_cost(params_of(R"({"model": "wave-one", "duration": 5})"), VideoMode::IMAGE).to_string(),
            Decimal::parse("0.3").to_string());
}

}  // namespace
}  // namespace tessary::video
