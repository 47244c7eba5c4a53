/*
 * Checks how a contract file on disk turns node parameters into the settings of each 3D model, and
 * how those settings turn into what is billed. The fixture writes a small contract into a
 * temporary folder and points a Managed3dSettings at it. Most tests pass a model, its parameters
 * and optional inputs through native_3d_settings and hand the result to the billable functions.
 * The last two tests are about the file: a failed read is tried again, a good one is kept, and
 * size matters only past the cap. Tests that rewrite the contract therefore depend on whether
 * their object has already read it.
 */
#include "managed/managed_3d_settings.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "managed/settings_equality.hpp"
#include "storage/packaged_contracts.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using test::Outcome;
using test::outcome_of;
using test::params_of;

// Must be even, because the byte-limit test fills it with two-byte letters, and at least 27,
// because the padded prompt of the first settings case has 10 + 7 + 10 bytes.
constexpr std::int64_t PROMPT_BYTES = 64;

// A resource folder holding a 3D contract written by the test.
class Contract3d : public testing::Test {
 protected:
  // Runs after the members are built and before each test body. GoogleTest makes a new fixture
  // object for every test, so a contract that one test rewrites is not seen by the next.
  void SetUp() override { write(contract()); }
  void write(const Json& document) {
    test::spit_with_parents(dir.path() / MANAGED_3D_SETTINGS_CONTRACT, core::to_compact_json(document));
  }
  // Each model maps its settings to rules, and the tests rely on these: "param" names the
  // parameter to read when it differs from the setting, "mapping" replaces a value before it is
  // used, so "high" becomes "1536", and "integer" refuses fractions. A missing or null parameter
  // takes the default.
  static Json contract() {
    return Json{
        {"meshy-6",
         {{"prompt", {{"text", true}, {"maximum_bytes", PROMPT_BYTES}, {"default", ""}}},
          {"model_type",
           {{"default", "standard"}, {"param", "meshy_model_type"}, {"choices", {"standard", "smart-topology"}}}},
          {"target_polycount", {{"default", 30000}, {"minimum", 100}, {"maximum", 300000}, {"integer", true}}},
          {"should_texture", {{"default", true}}}}},
        {"tripo-h3.1",
         {{"texture", {{"default", false}}},
          {"pbr", {{"default", false}}},
          {"quad", {{"default", false}}},
          {"texture_quality", {{"default", "standard"}, {"choices", {"standard", "detailed"}}}},
          {"geometry_quality", {{"default", "standard"}, {"choices", {"standard", "detailed"}}}}}},
        {"hunyuan3d-v3.1-pro",
         {{"enable_pbr", {{"default", false}}},
          {"face_count", {{"default", 500000}, {"minimum", 40000}, {"maximum", 1500000}, {"integer", true}}}}},
        {"hunyuan3d-v3.1-rapid", {{"enable_pbr", {{"default", false}}}}},
        {"trellis-2",
         {{"resolution",
           {{"default", "1024"}, {"choices", {"512", "1024", "1536"}}, {"mapping", {{"high", "1536"}}}}}}},
        {"rodin-v2",
         {{"addons", {{"default", "none"}, {"choices", {"none", "HighPack"}}}},
          {"guidance", {{"default", 7.5}, {"minimum", 0}, {"maximum", 10}}}}},
    };
  }

  test::TempDir dir{"contract-3d"};
  // Has to stay below dir, since members are built in the order they are declared and this one
  // needs the path. It is built before SetUp writes the contract, so the file can only be read
  // later, when settings are first asked for.
  Managed3dSettings settings{dir.path()};
};

struct Case3d {
  const char* model;
  const char* params;
  const char* prompt_input;  // null when the node has no prompt input
  const char* settings;      // JSON text
  const char* billable;      // JSON text of the plain billable settings
};

TEST_F(Contract3d, SettingsAndBillableSettingsOfEveryModel) {
  // Tiers are sums of parts. For Tripo, plain texturing is 1, detailed texture 2 and detailed
  // geometry 3 more. For Hunyuan Pro, PBR is 1 and a face count other than the default 500000 adds
  // 2, even a lower one: 40000 without PBR gives 2, and 600000 with PBR gives 1 + 2 = 3. Trellis
  // goes 0, 1, 2 with its three resolutions.
  const std::vector<Case3d> cases = {
      // Ten spaces either side count against the limit but are trimmed away.
      {"meshy-6", R"({"prompt": "          a chair          ", "target_polycount": "5000"})", nullptr,
       R"({"prompt": "a chair", "model_type": "standard", "target_polycount": 5000, "should_texture": true})",
       R"({"output_count": "1"})"},
      {"meshy-6", R"({"prompt": "from the parameter", "meshy_model_type": "smart-topology",
                      "target_polycount": 15000, "should_texture": false})",
       "from the input",
       R"({"prompt": "from the input", "model_type": "smart-topology", "target_polycount": 15000,
           "should_texture": false})",
       R"({"output_count": "1"})"},
      {"meshy-6", R"({"prompt": "kept", "target_polycount": 1e3, "should_texture": null})", "",
       R"({"prompt": "kept", "model_type": "standard", "target_polycount": 1000, "should_texture": true})",
       R"({"output_count": "1"})"},
      // PBR turns texturing on: 2 (detailed texture) + 3 (detailed geometry).
      {"tripo-h3.1", R"({"pbr": true, "texture_quality": "detailed", "geometry_quality": "detailed"})", nullptr,
       R"({"texture": true, "pbr": true, "quad": false, "texture_quality": "detailed", "geometry_quality": "detailed"})",
       R"({"pricing_tier": "5"})"},
      {"tripo-h3.1", R"({"texture": true})", nullptr,
       R"({"texture": true, "pbr": false, "quad": false, "texture_quality": "standard", "geometry_quality": "standard"})",
       R"({"pricing_tier": "1"})"},
      {"tripo-h3.1", R"({})", nullptr,
       R"({"texture": false, "pbr": false, "quad": false, "texture_quality": "standard", "geometry_quality": "standard"})",
       R"({"pricing_tier": "0"})"},
      {"hunyuan3d-v3.1-pro", R"({"enable_pbr": true})", nullptr, R"({"enable_pbr": true, "face_count": 500000})",
       R"({"pricing_tier": "1"})"},
      {"hunyuan3d-v3.1-pro", R"({"enable_pbr": true, "face_count": 600000})", nullptr,
       R"({"enable_pbr": true, "face_count": 600000})", R"({"pricing_tier": "3"})"},
      {"hunyuan3d-v3.1-pro", R"({"face_count": "40000"})", nullptr, R"({"enable_pbr": false, "face_count": 40000})",
       R"({"pricing_tier": "2"})"},
      {"hunyuan3d-v3.1-rapid", R"({"enable_pbr": true})", nullptr, R"({"enable_pbr": true})",
       R"({"pricing_tier": "1"})"},
      {"trellis-2", R"({"resolution": 512})", nullptr, R"({"resolution": 512})", R"({"pricing_tier": "0"})"},
      {"trellis-2", R"({"resolution": "high"})", nullptr, R"({"resolution": "1536"})", R"({"pricing_tier": "2"})"},
      {"trellis-2", R"({})", nullptr, R"({"resolution": "1024"})", R"({"pricing_tier": "1"})"},
      {"rodin-v2", R"({"addons": "HighPack", "guidance": "7"})", nullptr, R"({"addons": "HighPack", "guidance": 7.0})",
       R"({"pricing_tier": "1"})"},
      {"rodin-v2", R"({"guidance": 10})", nullptr, R"({"addons": "none", "guidance": 10.0})",
       R"({"pricing_tier": "0"})"},
  };
  for (const Case3d& c : cases) {
    core::Mapping inputs;
    // Null and "" are different cases. Null leaves the input out altogether, while "" sets an
    // empty one, which must give way to the prompt parameter. Text in the input wins over the
    // parameter.
    if (c.prompt_input != nullptr) inputs.set("prompt", core::Value(c.prompt_input));
    const Json made = settings.native_3d_settings(c.model, params_of(c.params), inputs);
    EXPECT_TRUE(native_3d_settings_equal(made, Json::parse(c.settings))) << c.model << " " << made.dump();
    // Comparing the text as well catches a change of number type, because the JSON library's own
    // == takes 7 and 7.0 as equal. It also pins that a Trellis resolution given as the number 512
    // stays a number, although the contract lists its choices as text.
    EXPECT_EQ(core::to_compact_json(made), core::to_compact_json(Json::parse(c.settings))) << c.model;
    EXPECT_EQ(native_3d_billable_settings(c.model, made), Json::parse(c.billable)) << c.model << " " << c.params;
  }
}

TEST_F(Contract3d, MeshyIsPricedByTexturingWhereItsOperationSaysSo) {
  const Json textured = settings.native_3d_settings("meshy-6", {}, {});
  const Json plain = settings.native_3d_settings("meshy-6", params_of(R"({"should_texture": false})"), {});
  // In the multi variant Meshy gets a tier, 1 with texture and 0 without, where the plain billable
  // settings give an output count whatever the texturing.
  EXPECT_EQ(native_3d_multi_billable_settings("meshy-6", textured), Json::parse(R"({"pricing_tier": "1"})"));
  EXPECT_EQ(native_3d_multi_billable_settings("meshy-6", plain), Json::parse(R"({"pricing_tier": "0"})"));
  EXPECT_EQ(native_3d_single_billable_settings("meshy-6", textured, "fal_meshy_6_image_to_3d_v3"),
            Json::parse(R"({"pricing_tier": "1"})"));
  // The same settings under the v2 operation fall back to the output count, so the operation name
  // alone decides which form of billing applies.
  EXPECT_EQ(native_3d_single_billable_settings("meshy-6", textured, "fal_meshy_6_image_to_3d_v2"),
            Json::parse(R"({"output_count": "1"})"));
  // Every other model prices alike in both variants.
  const Json tripo = settings.native_3d_settings("tripo-h3.1", params_of(R"({"texture": true})"), {});
  EXPECT_EQ(native_3d_multi_billable_settings("tripo-h3.1", tripo), native_3d_billable_settings("tripo-h3.1", tripo));
  // A Meshy operation name is passed on purpose: it must have no effect on the price of another
  // model.
  EXPECT_EQ(native_3d_single_billable_settings("tripo-h3.1", tripo, "fal_meshy_6_image_to_3d_v3"),
            native_3d_billable_settings("tripo-h3.1", tripo));
}

TEST_F(Contract3d, EveryRefusal) {
  const std::string at_limit = R"({"prompt": ")" + std::string(PROMPT_BYTES, 'x') + R"("})";
  const std::string over_limit = R"({"prompt": ")" + std::string(PROMPT_BYTES + 1, 'x') + R"("})";
  // Bytes, not characters: 32 two-byte letters fill the limit, one more is over.
  std::string wide_at;
  std::string wide_over;
  for (std::int64_t i = 0; i < PROMPT_BYTES / 2; ++i) wide_at += "\xc3\xa9";
  // This is 33 letters in 66 bytes. A check that counted characters would see 33 of 64 and let it
  // pass.
  wide_over = wide_at + "\xc3\xa9";
  const Outcome prompt{"ValueError", "3D prompt is invalid"};
  const Outcome number{"ValueError", "3D number is invalid"};
  const Outcome boolean{"ValueError", "3D boolean is invalid"};
  const Outcome choice{"ValueError", "3D choice is invalid"};
  struct Case {
    const char* model;
    std::string params;
    // An empty outcome means that the call must succeed. Those rows sit right beside a refused
    // one, so both sides of a limit are pinned.
    Outcome outcome;
  };
  // Types are strict in places: 1 and "true" are not booleans, and true is not a number, but a
  // number written as text is read, as the settings test shows. The polygon range is closed, with
  // 99 and 300001 just outside it. The limit of 15000 holds for smart topology, so 15001 passes
  // without it.
  const std::vector<Case> cases = {
      {"meshy-6", at_limit, {}},
      {"meshy-6", over_limit, prompt},
      {"meshy-6", R"({"prompt": ")" + wide_at + R"("})", {}},
      {"meshy-6", R"({"prompt": ")" + wide_over + R"("})", prompt},
      {"meshy-6", R"({"prompt": 5})", prompt},
      {"meshy-6", R"({"should_texture": "true"})", boolean},
      {"meshy-6", R"({"should_texture": 1})", boolean},
      {"meshy-6", R"({"meshy_model_type": "fancy"})", choice},
      // Text that reads as no number gets the rule's words, not the reader's.
      {"meshy-6", R"({"target_polycount": "many"})", number},
      {"meshy-6", R"({"target_polycount": "  "})", number},
      {"meshy-6", R"({"target_polycount": "inf"})", number},
      {"meshy-6", R"({"target_polycount": true})", number},
      {"meshy-6", R"({"target_polycount": [1]})", number},
      {"meshy-6", R"({"target_polycount": 99})", number},
      {"meshy-6", R"({"target_polycount": 300001})", number},
      {"meshy-6", R"({"target_polycount": 1000.5})", number},
      {"meshy-6", R"({"target_polycount": 300000})", {}},
      {"meshy-6",
       R"({"meshy_model_type": "smart-topology", "target_polycount": 15001})",
       {"ValueError", "Smart topology accepts at most 15000 polygons"}},
      {"meshy-6", R"({"target_polycount": 15001})", {}},
      {"tripo-h3.1", R"({"quad": true})", {"ValueError", "Tripo quad output is not GLB"}},
      {"trellis-2", R"({"resolution": "2048"})", choice},
      {"rodin-v2", R"({"guidance": 10.5})", number},
      {"meshy-5", R"({})", {"ValueError", "3D settings model is unavailable"}},
  };
  for (const Case& c : cases) {
    // The parameters are cut to 60 characters in the failure message, which keeps the long prompts
    // from filling the log.
    EXPECT_EQ(outcome_of([&] { settings.native_3d_settings(c.model, params_of(c.params), {}); }), c.outcome)
        << c.model << " " << c.params.substr(0, 60);
  }
  // These settings are written by hand and did not go through native_3d_settings. The billable
  // function has to refuse a resolution it has no tier for by itself, without counting on the
  // earlier check.
  EXPECT_EQ(outcome_of([] { native_3d_billable_settings("trellis-2", Json::parse(R"({"resolution": "2048"})")); }),
            (Outcome{"ValueError", "3D billable settings are invalid"}));
}

TEST_F(Contract3d, ABrokenContractFailsAndIsReadAgain) {
  // The fault moves one level deeper each time: the whole document, the entry of a model, a single
  // rule. All three go through the same settings object, so a failed read must leave nothing
  // behind.
  for (const Json& broken : {Json::array(), Json{{"meshy-6", Json::array()}}, Json{{"meshy-6", {{"prompt", 1}}}}}) {
    write(broken);
    EXPECT_EQ(outcome_of([&] { settings.native_3d_settings("meshy-6", {}, {}); }),
              (Outcome{"ValueError", "3D settings contract is unavailable"}))
        << broken.dump();
  }
  // The brackets balance, so only the depth of 10,000 and the array at the top are wrong. The
  // reader must turn this into its normal refusal and not run out of stack.
  test::spit(dir.path() / MANAGED_3D_SETTINGS_CONTRACT, std::string(10'000, '[') + std::string(10'000, ']'));
  EXPECT_EQ(outcome_of([&] { settings.native_3d_settings("meshy-6", {}, {}); }).message,
            "3D settings contract is unavailable");
  // A missing file keeps its own error kind and is not reported as an unavailable contract.
  std::filesystem::remove(dir.path() / MANAGED_3D_SETTINGS_CONTRACT);
  EXPECT_EQ(outcome_of([&] { settings.native_3d_settings("meshy-6", {}, {}); }).kind, "FileNotFoundError");
  write(contract());
  // The same object that failed five times now succeeds, which shows that no failure was
  // remembered.
  EXPECT_NO_THROW(settings.native_3d_settings("meshy-6", {}, {}));
  // Kept once read.
  write(Json::array());
  // The file on disk is broken again at this point, so success here can only come from the
  // contract read before.
  EXPECT_NO_THROW(settings.native_3d_settings("meshy-6", {}, {}));
}

// A contract is read whole whatever its size: on either side of the size
// read without an allocation, and at the contract cap; one byte past the cap
// is the file's own error, not a broken contract.
TEST_F(Contract3d, ContractsOfEverySizeReadTheSame) {
  const std::string text = core::to_compact_json(contract());
  // The reference result comes from the unpadded file, read through an object of its own.
  const Json expected = Managed3dSettings(dir.path()).native_3d_settings("trellis-2", {}, {});
  for (const std::size_t size : {core::SMALL_FILE_BYTES - 1, core::SMALL_FILE_BYTES, core::SMALL_FILE_BYTES + 1,
                                 storage::MAX_CONTRACT_BYTES, storage::MAX_CONTRACT_BYTES + 1}) {
    SCOPED_TRACE(size);
    // The padding below is an unsigned subtraction. If the contract ever grew past the smallest
    // size, the result would wrap round to a huge count, so the test stops here first.
    ASSERT_LT(text.size(), size);
    // JSON allows spaces after the document, so the file reaches the exact size while its content
    // stays the same.
    test::spit(dir.path() / MANAGED_3D_SETTINGS_CONTRACT, text + std::string(size - text.size(), ' '));
    // A new object for each size is needed, since one that had already read a contract would
    // answer from memory and never open the padded file.
    const Managed3dSettings fresh(dir.path());
    if (size <= storage::MAX_CONTRACT_BYTES) {
      EXPECT_EQ(fresh.native_3d_settings("trellis-2", {}, {}), expected);
    } else {
      EXPECT_EQ(outcome_of([&] { fresh.native_3d_settings("trellis-2", {}, {}); }),
                (Outcome{"ValueError", "File is too large"}));
    }
  }
}

}  // namespace
}  // namespace tessary::managed
