/*
 * Checks how an OpenAI image operation finds its settings profile and how a planned request is
 * turned into a price tier. Each test starts from three valid documents (model registry, profiles,
 * operation bindings), edits them where needed, writes them with their digests to a temporary
 * folder and queries the profiles object over it. A broken profile or binding gives an empty
 * result, while an unusable profiles document raises. The tier tests then compare the caller's
 * parameters with the plan's frozen creative settings, and a mismatch or a value out of range
 * leaves the request without a tier.
 */
#include "managed/openai_image_profiles.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "graph/node_registry.hpp"
#include "managed/operation_bindings.hpp"
#include "providers/gpt_image25.hpp"
#include "storage/packaged_contracts.hpp"
#include "support/executor_test_support.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using test::outcome_of;
using test::params_of;

// The three ids cover an edit and a generation on gpt-image-2 and a generation on the flare model,
// all sharing the one profile "p".
constexpr const char* EDIT_PROFILE = "openai_image_edit_v3";
constexpr const char* GENERATE = "openai_image_generate_v3";
constexpr const char* FLARE = "openai_flare_generate_v3";

// The sizes of a profile: "auto", then one per aspect and resolution, as the
// node's semantic size gives them.
Json profile_sizes(const std::vector<std::string>& aspects, const std::vector<std::string>& resolutions) {
  // The order is part of the result. Resolutions run inside aspects, so for 1:1, 3:2, 2:3 with 1K
  // and 2K the entry at position 3 is 3:2 at 1K, and pricing counts from the entry after "auto".
  Json sizes = Json::array({"auto"});
  for (const auto& aspect : aspects) {
    for (const auto& resolution : resolutions) {
      const auto size = providers::fal_gpt_image_size(aspect, resolution);
      // The size is put through the GPT Image 2.5 conversion before it is written as text, so the
      // list holds converted sizes such as 1024x688 for 3:2 at 1K.
      const Json fal = providers::GptImage25::fal_size(Json{{"width", size.width}, {"height", size.height}});
      sizes.push_back(providers::size_text({fal["width"].get<std::int64_t>(), fal["height"].get<std::int64_t>()}));
    }
  }
  return sizes;
}

// The three documents every case starts from; a case edits them before the
// folder is written.
struct Documents {
  // The registry is the wider set that the profile has to stay inside. It offers 4K, webp, ten
  // images and more qualities than the profile takes, so a case can pick a value that breaks just
  // one of the two.
  Json registry = Json::parse(R"({
    "version": 7,
    "models": {
      "gpt-image-2": {"settings": {"quality": ["low", "medium", "high", "auto"], "resolution": ["1K", "2K", "4K"]}},
      "gpt-image-2.5-flare": {"settings": {"quality": ["auto", "low", "medium", "high", "xhigh", "max"],
                                           "background": ["auto", "transparent", "opaque"],
                                           "num_images": {"minimum": 1, "maximum": 8}}}
    },
    "provider_compatibility": {"openai_image": {"output_format": ["png", "jpeg", "webp"],
                                                "transparent_output_formats": ["png", "webp"],
                                                "num_images": {"minimum": 1, "maximum": 10}}}})");
  // The registry version has to equal the 7 in the registry above, or the whole document is
  // refused. The lists are ordered subsets of the registry's lists, with gaps allowed: the flare
  // qualities low, high, max skip medium and xhigh. The image limits differ by model, 4 for
  // gpt-image-2 and 8 for flare, and they set the size of the last tier digit.
  Json profiles = Json{
      {"schema_version", 1},
      {"settings_registry_version", 7},
      {"personal_key", {{"compatibility_ref", "openai_image"}}},
      {"operations",
       {{EDIT_PROFILE,
         {{"profile_id", "p"}, {"operation_schema_version", 3}, {"editing", true}, {"model", "gpt-image-2"}}},
        {GENERATE,
         {{"profile_id", "p"}, {"operation_schema_version", 3}, {"editing", false}, {"model", "gpt-image-2"}}},
        {FLARE,
         {{"profile_id", "p"},
          {"operation_schema_version", 3},
          {"editing", false},
          {"model", "gpt-image-2.5-flare"}}}}},
      {"profiles",
       {{"p",
         {{"operation_schema_version", 3},
          {"settings_models", {"gpt-image-2", "gpt-image-2.5-flare"}},
          {"resolution_settings_model", "gpt-image-2"},
          {"aspects", {"1:1", "3:2", "2:3"}},
          {"resolutions", {"1K", "2K"}},
          {"sizes", profile_sizes({"1:1", "3:2", "2:3"}, {"1K", "2K"})},
          {"output_format", {"png", "jpeg"}},
          {"transparent_output_formats", {"png"}},
          {"model_settings",
           {{"gpt-image-2", {{"quality", {"low", "medium", "high"}}, {"num_images", {{"minimum", 1}, {"maximum", 4}}}}},
            {"gpt-image-2.5-flare",
             {{"quality", {"low", "high", "max"}},
              {"num_images", {{"minimum", 1}, {"maximum", 8}}},
              {"background", {"auto", "transparent"}}}}}},
          {"maximum_input_images", 4}}}}}};
  // Each operation appears here and in the profiles document, and the two must name the same
  // profile, schema version and model, or the operation does not resolve.
  Json bindings = Json{{"schema_version", 1},
                       {"operations",
                        {{EDIT_PROFILE, binding("p", "edit_node", "gpt-image-2")},
                         {GENERATE, binding("p", "generate_node", "gpt-image-2")},
                         {FLARE, binding("p", "generate_node", "gpt-image-2.5-flare")}}}};

  // The first entry names a node without an OpenAI plan, so a lookup has to go on to the second
  // one, which carries the operation's real node. That is why the cases that break a binding edit
  // index 1.
  static Json binding(const char* profile, const char* definition, const char* model) {
    return Json{{"schema_version", 3},
                {"settings_profile_id", profile},
                {"bindings", Json::array({{{"definition", "plain_node"}, {"model", model}},
                                          {{"definition", definition}, {"model", model}}})},
                {"allowed_output_types", {"image"}},
                {"input_shape", "prompt_and_openai_image_settings_v3"}};
  }
};

// A resource folder with the documents, and the objects the profiles read.
struct Fixture {
  // The members below are constructed before this body runs, when the folder does not hold the
  // documents yet. The tests thus depend on the documents being read at the first query and not in
  // a constructor.
  explicit Fixture(const Documents& documents) {
    const auto web = dir.path() / "web";
    const std::string registry = core::to_compact_json(documents.registry);
    // This write comes first because it also creates the web folder, into which the digest is then
    // written without creating parents. The digest is taken from the same string that goes to the
    // file, so the bytes match.
    test::spit_with_parents(web / storage::IMAGE_MODEL_REGISTRY_FILE, registry);
    test::spit(web / storage::IMAGE_MODEL_REGISTRY_DIGEST_FILE, core::sha256_hex(registry) + "\n");
    test::spit(dir.path() / OPERATION_BINDINGS_DOCUMENT, core::to_compact_json(documents.bindings));
    write_profiles(core::to_indented_json(documents.profiles));
    const auto define = [](const char* type_id, std::vector<graph::PortSchema>, std::vector<graph::PortSchema>,
                           std::vector<graph::ParamSchema>, const executor::testing::Edit& edit = nullptr) {
      // Every node gets the same single image port; the nodes differ only in the edit applied to
      // their fields.
      return executor::testing::define(type_id, {}, {executor::testing::port("image", graph::PortType::IMAGE)}, {},
                                       edit);
    };
    // The plan is captured by value because the returned edit outlives this call and a reference
    // to the parameter would dangle.
    const auto role = [](graph::OpenAiImagePlan plan) {
      return [plan](graph::NodeDefinition::Fields& f) { f.reviewed_plan.openai_image = plan; };
    };
    // An editing operation must be bound to a node with the EDIT plan and a generating one to a
    // node with GENERATION. Binding the edit operation to generate_node is one of the cases that
    // must not resolve.
    registry_.register_definition(define("edit_node", {}, {}, {}, role(graph::OpenAiImagePlan::EDIT)));
    registry_.register_definition(define("generate_node", {}, {}, {}, role(graph::OpenAiImagePlan::GENERATION)));
    // No edit is passed, so this node exists in the registry but has no OpenAI image role.
    registry_.register_definition(define("plain_node", {}, {}, {}));
  }
  // With no digest given, the true one is computed and the pair agrees, so a failure must come
  // from the content. Passing a digest is how a test writes a pair that disagrees.
  void write_profiles(const std::string& bytes, std::string digest = {}) {
    test::spit(dir.path() / OPENAI_IMAGE_PROFILES_DOCUMENT, bytes);
    test::spit(dir.path() / OPENAI_IMAGE_PROFILES_DIGEST, digest.empty() ? core::sha256_hex(bytes) : digest);
  }

  // Declaration order matters: the folder comes first because the others take its path, and the
  // profiles object comes last because it is given the contracts, the bindings and the node
  // registry. Destruction runs the other way round, so the folder goes last.
  test::TempDir dir{"openai-profiles"};
  storage::PackagedContracts contracts{dir.path() / "web"};
  OperationBindings bindings{dir.path()};
  graph::NodeRegistry registry_;
  OpenAiImageProfiles profiles{dir.path(), contracts, bindings, registry_};
};

// A subset has to be a non-empty array whose elements all occur in the reference at rising
// positions. Gaps are fine, so b, d passes, while b, a goes backwards and a, a repeats a position.
// A value that is not an array, on either side, gives false and does not raise.
TEST(OpenAiImageProfiles, OrderedSubsets) {
  const Json reference = Json::parse(R"(["a", "b", "c", "d"])");
  for (const char* yes : {R"(["a"])", R"(["b", "d"])", R"(["a", "b", "c", "d"])"}) {
    EXPECT_TRUE(is_ordered_subset(Json::parse(yes), reference)) << yes;
  }
  for (const char* no : {"[]", R"(["b", "a"])", R"(["a", "a"])", R"(["e"])", R"(["a", 1])", R"("a")", "{}"}) {
    EXPECT_FALSE(is_ordered_subset(Json::parse(no), reference)) << no;
  }
  EXPECT_FALSE(is_ordered_subset(Json::parse(R"(["a"])"), Json::object()));
}

TEST(OpenAiImageProfiles, AnOperationResolvesToItsEntryAndProfile) {
  Fixture f{Documents{}};
  // The model is matched without regard to case. The result holds the operation's entry with the
  // profile's content beside it under "profile".
  const auto resolved = f.profiles.native_openai_image_profile(EDIT_PROFILE, 3, "GPT-Image-2", true);
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["profile_id"], "p");
  EXPECT_EQ((*resolved)["profile"]["maximum_input_images"], 4);
  // Model and editing are optional filters; left out, as here, they are not checked against the
  // entry.
  EXPECT_TRUE(f.profiles.native_openai_image_profile(GENERATE, 3));
  struct Ask {
    const char* operation;
    Json version;
    std::optional<std::string> model;
    std::optional<bool> editing;
  };
  // Each row fails on one argument while the documents stay valid. The version must be the integer
  // 3: true, 3.0 and the text "3" are all refused, as is the integer 2. A filter that is given
  // must agree with the entry, so editing false or the flare model finds nothing for the edit
  // operation.
  for (const Ask& ask : std::vector<Ask>{{EDIT_PROFILE, 3, std::nullopt, false},
                                         {EDIT_PROFILE, 3, "gpt-image-2.5-flare", std::nullopt},
                                         {EDIT_PROFILE, true, std::nullopt, std::nullopt},
                                         {EDIT_PROFILE, 3.0, std::nullopt, std::nullopt},
                                         {EDIT_PROFILE, "3", std::nullopt, std::nullopt},
                                         {EDIT_PROFILE, 2, std::nullopt, std::nullopt},
                                         {"openai_unknown_v3", 3, std::nullopt, std::nullopt}}) {
    EXPECT_FALSE(f.profiles.native_openai_image_profile(ask.operation, ask.version, ask.model, ask.editing))
        << ask.operation << " " << ask.version.dump();
  }
}

TEST(OpenAiImageProfiles, AProfileBreakingAnyRuleResolvesToNothing) {
  using Edit = std::function<void(Documents&)>;
  // The reference return type is needed so that an edit lands in the document itself; without it
  // the lambda would return a copy and the case would test unchanged documents.
  const auto profile = [](Documents& d) -> Json& { return d.profiles["profiles"]["p"]; };
  // The unedited documents resolve in the test above, so an empty result here comes from the edit.
  // An edit must therefore leave the rest consistent where it can, or a second broken rule could
  // hide the one being tested.
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"one size too many", [&](Documents& d) { profile(d)["sizes"].push_back("1024x1024"); }},
      {"sizes without auto first", [&](Documents& d) { profile(d)["sizes"][0] = "1024x1024"; }},
      {"resolutions out of the registry's order",
       [&](Documents& d) {
         profile(d)["resolutions"] = {"2K", "1K"};
       }},
      {"a resolution the registry lacks",
       [&](Documents& d) {
         profile(d)["resolutions"] = {"1K", "3K"};
       }},
      {"no aspects",
       [&](Documents& d) {
         profile(d)["aspects"] = Json::array();
         // The size list is cut to match the empty aspects, so what is left to refuse is the
         // missing aspect and not a size list of the wrong length.
         profile(d)["sizes"] = {"auto"};
       }},
      {"formats out of order",
       [&](Documents& d) {
         profile(d)["output_format"] = {"jpeg", "png"};
       }},
      {"a transparent format the profile lacks",
       [&](Documents& d) { profile(d)["transparent_output_formats"] = {"webp"}; }},
      {"an unknown resolution model", [&](Documents& d) { profile(d)["resolution_settings_model"] = "gpt-image-9"; }},
      {"model settings for another model",
       [&](Documents& d) {
         // The registry and settings_models do not name gpt-image-1, so copying valid settings
         // under that id leaves only the extra model as the fault.
         profile(d)["model_settings"]["gpt-image-1"] = profile(d)["model_settings"]["gpt-image-2"];
       }},
      {"a quality the registry lacks",
       [&](Documents& d) {
         profile(d)["model_settings"]["gpt-image-2"]["quality"] = {"low", "xhigh"};
       }},
      {"more images than the registry allows",
       [&](Documents& d) { profile(d)["model_settings"]["gpt-image-2"]["num_images"]["maximum"] = 11; }},
      {"fewer images than the registry allows",
       [&](Documents& d) { profile(d)["model_settings"]["gpt-image-2"]["num_images"]["minimum"] = 0; }},
      {"an image count as text",
       [&](Documents& d) { profile(d)["model_settings"]["gpt-image-2"]["num_images"]["minimum"] = "1"; }},
      {"backgrounds out of order",
       [&](Documents& d) {
         profile(d)["model_settings"]["gpt-image-2.5-flare"]["background"] = {"transparent", "auto"};
       }},
      {"no input images", [&](Documents& d) { profile(d)["maximum_input_images"] = 0; }},
      {"another profile schema", [&](Documents& d) { profile(d)["operation_schema_version"] = 4; }},
      {"an unknown profile", [&](Documents& d) { d.profiles["operations"][EDIT_PROFILE]["profile_id"] = "q"; }},
      {"editing as text", [&](Documents& d) { d.profiles["operations"][EDIT_PROFILE]["editing"] = "true"; }},
      {"a model outside the profile",
       [&](Documents& d) {
         d.profiles["operations"][EDIT_PROFILE]["model"] = "gpt-image-1";
         // The binding is changed along with the operation so that the two still agree, which
         // leaves the profile's own model list as the reason to refuse.
         d.bindings["operations"][EDIT_PROFILE]["bindings"][1]["model"] = "gpt-image-1";
       }},
      {"a binding of another profile",
       [&](Documents& d) { d.bindings["operations"][EDIT_PROFILE]["settings_profile_id"] = "q"; }},
      {"a binding of another schema",
       [&](Documents& d) { d.bindings["operations"][EDIT_PROFILE]["schema_version"] = 2; }},
      {"no binding", [&](Documents& d) { d.bindings["operations"].erase(EDIT_PROFILE); }},
      {"a binding to a generating node",
       [&](Documents& d) { d.bindings["operations"][EDIT_PROFILE]["bindings"][1]["definition"] = "generate_node"; }},
      {"a binding to an unknown node",
       [&](Documents& d) { d.bindings["operations"][EDIT_PROFILE]["bindings"][1]["definition"] = "skin_openai"; }},
      {"a binding of another model",
       [&](Documents& d) { d.bindings["operations"][EDIT_PROFILE]["bindings"][1]["model"] = "gpt-image-2.5-flare"; }},
  };
  for (const auto& [name, edit] : cases) {
    // Fresh documents for each case keep the edits from adding up.
    Documents documents;
    edit(documents);
    Fixture f{documents};
    // No model or editing filter is passed, so only the documents can decide the result. The
    // expectation is an empty result, not an exception, which is kept for failures of the document
    // as a whole.
    EXPECT_FALSE(f.profiles.native_openai_image_profile(EDIT_PROFILE, 3)) << name;
  }
}

// The image model registry as shipped in web/: its digest holds, and every
// OpenAI image model (family "gpt_image" with an "openai" route) lists the
// resolutions a profile may take, so a profile drawing its resolutions from
// any of them resolves against the shipped bytes.
TEST(OpenAiImageProfiles, TheShippedRegistryGivesEveryOpenAiImageModelItsResolutions) {
  const std::filesystem::path shipped = std::filesystem::path(test::source_root()) / "web";
  storage::PackagedContracts contracts(shipped);
  const Json& registry = contracts.image_model_registry();
  std::vector<std::string> models;
  for (const auto& [id, entry] : registry.at("models").items()) {
    if (entry.value("family", "") == "gpt_image" && entry.contains("routes") && entry["routes"].contains("openai")) {
      models.push_back(id);
    }
  }
  // If no registry entry matched the filter, the loop below would check nothing and the test would
  // pass.
  ASSERT_FALSE(models.empty());
  for (const std::string& model : models) {
    SCOPED_TRACE(model);
    const Json& settings = registry["models"][model]["settings"];
    // A model without a resolution list falls back to an empty array, which is_ordered_subset
    // refuses, so a missing list fails the test and is not skipped.
    const Json resolutions = settings.value("resolution", Json::array());
    // The resolution words of GPT Image sizes, in their order.
    EXPECT_TRUE(is_ordered_subset(resolutions, Json{"1K", "2K", "4K"})) << resolutions.dump();

    // A profile of this one model drawing every registry resolution.
    const std::string operation = "openai_shipped_generate_v3";
    Documents documents;
    // The shipped registry carries its own version. Leaving the fixture's 7 here would make the
    // document unusable whenever the two differ.
    documents.profiles["settings_registry_version"] = registry.at("version");
    // Assigning replaces all three default operations, whose models need not be in the profile
    // once it is narrowed below.
    documents.profiles["operations"] = {
        {operation, {{"profile_id", "p"}, {"operation_schema_version", 3}, {"editing", false}, {"model", model}}}};
    std::vector<std::string> words;
    for (const Json& word : resolutions) words.push_back(word.get<std::string>());
    Json& profile = documents.profiles["profiles"]["p"];
    profile["settings_models"] = {model};
    profile["resolution_settings_model"] = model;
    // One aspect keeps the size list at "auto" plus one size for each registry resolution.
    profile["aspects"] = {"1:1"};
    profile["resolutions"] = resolutions;
    profile["sizes"] = profile_sizes({"1:1"}, words);
    // The settings are kept to the least that counts as a profile, the registry's first quality
    // and a single image, so that the resolutions stay the point of the test. The output formats
    // keep their defaults of png and jpeg, which the shipped registry has to allow too.
    profile["model_settings"] = {
        {model, {{"quality", {settings.at("quality").at(0)}}, {"num_images", {{"minimum", 1}, {"maximum", 1}}}}}};
    documents.bindings["operations"] = {{operation, Documents::binding("p", "generate_node", model.c_str())}};
    Fixture f{documents};
    // The shipped registry's exact bytes and digest, not the fixture's copy.
    for (const std::string_view name :
         {storage::IMAGE_MODEL_REGISTRY_FILE, storage::IMAGE_MODEL_REGISTRY_DIGEST_FILE}) {
      // The fixture has already written both files, and copy_file raises on an existing target
      // unless overwriting is asked for. The copy has to happen before the query below, which is
      // the first use of the registry in this fixture.
      std::filesystem::copy_file(shipped / name, f.dir.path() / "web" / name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_TRUE(f.profiles.native_openai_image_profile(operation, 3, model, false));
  }
}

// The steps depend on their order. A document that fails to load is not kept, so each failing step
// reads the files anew, but the first success is kept for good. A successful query placed earlier
// would hide every failure after it.
TEST(OpenAiImageProfiles, DocumentFailuresRaiseAndAreReadAgain) {
  Fixture f{Documents{}};
  const std::string bytes = core::to_indented_json(Documents{}.profiles);
  const std::string digest = core::sha256_hex(bytes);
  const auto ask = [&] { return outcome_of([&] { f.profiles.native_openai_image_profile(EDIT_PROFILE, 3); }); };
  const test::Outcome mismatch{"RuntimeError", "OpenAI image profile projection digest mismatch"};
  const test::Outcome unavailable{"ValueError", "OpenAI image profile resource is unavailable"};

  // The extra space leaves valid JSON with the same content, so only the digest over the raw bytes
  // can notice the change.
  f.write_profiles(bytes + " ", digest);  // one byte off, content still valid
  EXPECT_EQ(ask(), mismatch);
  std::string upper = digest;
  // The digest must match in lower case, so the same hash in capitals counts as a mismatch. The
  // cast to unsigned char is there because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.write_profiles(bytes, upper);
  EXPECT_EQ(ask(), mismatch);
  // The digest is right and the brackets balance, yet 10,000 levels of nesting must end in an
  // ordinary ValueError and not exhaust the stack.
  f.write_profiles(std::string(10'000, '[') + std::string(10'000, ']'));
  EXPECT_EQ(ask(), unavailable);
  // Each pair replaces one top-level member with a wrong value or type. As with the query version,
  // true does not pass for 1 and 7.0 does not pass for 7.
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, Json>>{{"schema_version", 2},
                                                 {"schema_version", true},
                                                 {"settings_registry_version", 6},
                                                 {"settings_registry_version", 7.0},
                                                 {"personal_key", {{"compatibility_ref", "x"}}},
                                                 {"profiles", Json::array()},
                                                 {"operations", nullptr}}) {
    Json document = Documents{}.profiles;
    document[key] = value;
    // The digest is recomputed for every altered document, so the digest check passes and the
    // content check has to refuse it.
    f.write_profiles(core::to_compact_json(document));
    EXPECT_EQ(ask(), unavailable) << key << " " << value.dump();
  }
  std::filesystem::remove(f.dir.path() / OPENAI_IMAGE_PROFILES_DIGEST);
  EXPECT_EQ(ask().kind, "FileNotFoundError");
  // A failed load is not kept: once the files agree, the next use reads them.
  f.write_profiles(bytes);
  EXPECT_TRUE(f.profiles.native_openai_image_profile(EDIT_PROFILE, 3));
  // Once read the document is kept.
  f.write_profiles("{}", "0");
  // Both the content and the digest on disk are now bad, so the query can succeed only from the
  // document read just before.
  EXPECT_TRUE(f.profiles.native_openai_image_profile(EDIT_PROFILE, 3));
}

// One request to price: what the node was given, and what the plan froze from it. The input count
// is the number of input images, and source is the size that an "auto" aspect is worked out from.
// An empty tier means that the request has no price.
struct TierCase {
  const char* operation;
  const char* params;
  const char* creative;  // the plan's creative settings, JSON text
  bool editing;
  std::int64_t inputs;
  std::optional<providers::PixelSize> source;
  std::optional<std::string> tier;
};

void expect_tiers(const OpenAiImageProfiles& profiles, const std::vector<TierCase>& cases) {
  for (const TierCase& c : cases) {
    const Json inputs{{"creative_settings", Json::parse(c.creative)}};
    // The tier is asked with the parameters and the frozen settings side by side. Both have to
    // describe the same request, so a row can fail to price although each half is valid alone.
    EXPECT_EQ(profiles.native_openai_image_plan_tier(c.operation, params_of(c.params), inputs, c.editing, c.inputs,
                                                     c.source, 3),
              c.tier)
        << c.operation << " " << c.params << " " << c.inputs;
  }
}

// Operations that use fixed size lists and no profile. Generation allows no input image and edits
// take 1 to 16; both allow up to 4 outputs. Besides the limits, the rows fail on a wrong provider
// prefix, an unknown model, an unlisted format, an extra frozen member, or a transparent
// background with jpeg.
TEST(OpenAiImageProfiles, VersionOneTiers) {
  Fixture f{Documents{}};
  const char* t2i = "openai_text_to_image_v1";
  const char* edit = "openai_image_edit_v1";
  // The last digit is the output count less one, so it has four values. In the flare row 1024x1024
  // is size 1 and high is quality 3 of six: (1 x 6 + 3) x 4 + 0 = 36, with no digit for the
  // background. For edits the input count less one sits just before the output count, which is how
  // 16 inputs and 4 outputs end in 15 and 3. A frozen 2.0 is accepted for the count 2.
  const std::vector<TierCase> cases = {
      // "3840x2160" is not among the earlier models' four sizes.
      {t2i,
       R"({"model": "gpt-image-1"})",
       R"({"size": "3840x2160", "quality": "low", "num_images": 1, "output_format": "jpeg"})",
       false,
       0,
       {},
       {}},
      // base 3 x 4 + 3 = 15, x 4 + 1.
      {t2i,
       R"({"model": "GPT-Image-1", "size": "1024x1536", "quality": "high", "num_images": 2})",
       R"({"size": "1024x1536", "quality": "high", "num_images": 2.0, "output_format": "jpeg"})",
       false,
       0,
       {},
       "61"},
      {t2i,
       R"({"model": "gpt-image-1", "size": "1024x1536", "quality": "high", "num_images": 2})",
       R"({"size": "1024x1536", "quality": "high", "num_images": 2, "output_format": "jpeg", "extra": 1})",
       false,
       0,
       {},
       {}},
      {t2i,
       R"({"model": "gpt-image-1", "size": "1024x1536", "quality": "high", "num_images": 2})",
       R"({"size": "1024x1536", "quality": "high", "num_images": 2, "output_format": "jpeg"})",
       false,
       1,
       {},
       {}},
      {"fal_text_to_image_v1",
       R"({"model": "gpt-image-1", "size": "1024x1536"})",
       R"({"size": "1024x1536", "quality": "low", "num_images": 1, "output_format": "jpeg"})",
       false,
       0,
       {},
       {}},
      // Fidelity low, size auto, quality auto, one input and one output.
      {edit,
       R"({"model": "gpt-image-1.5", "input_fidelity": "low", "quality": "auto"})",
       R"({"size": "auto", "quality": "auto", "num_images": 1, "output_format": "jpeg", "input_fidelity": "low"})",
       true,
       1,
       {},
       "0"},
      {edit,
       R"({"model": "gpt-image-1.5", "input_fidelity": "low", "quality": "auto"})",
       R"({"size": "auto", "quality": "auto", "num_images": 1, "output_format": "jpeg", "input_fidelity": "low"})",
       true,
       0,
       {},
       {}},
      {edit,
       R"({"model": "gpt-image-1.5", "input_fidelity": "low", "quality": "auto"})",
       R"({"size": "auto", "quality": "auto", "num_images": 1, "output_format": "jpeg", "input_fidelity": "low"})",
       true,
       17,
       {},
       {}},
      // (((0 x 4 + 0) x 2 + 1) x 16 + 15) x 4 + 3: the default fidelity is high.
      {edit,
       R"({"model": "gpt-image-1", "quality": "auto", "num_images": 4})",
       R"({"size": "auto", "quality": "auto", "num_images": 4, "output_format": "jpeg", "input_fidelity": "high"})",
       true,
       16,
       {},
       "127"},
      // The GPT Image 2.5 qualities and backgrounds: base 1 x 6 + 3 = 9.
      {t2i,
       R"({"model": "gpt-image-2.5-flare", "size": "1024x1024", "quality": "high", "background": "Transparent",
                "output_format": "png"})",
       R"({"size": "1024x1024", "quality": "high", "num_images": 1, "output_format": "png",
           "background": "transparent"})",
       false,
       0,
       {},
       "36"},
      {t2i,
       R"({"model": "gpt-image-2.5-flare", "size": "1024x1024", "background": "transparent"})",
       R"({"size": "1024x1024", "quality": "low", "num_images": 1, "output_format": "jpeg",
           "background": "transparent"})",
       false,
       0,
       {},
       {}},
      {t2i,
       R"({"model": "gpt-image-2.5-flare", "size": "1024x1024", "background": "sepia"})",
       R"({"size": "1024x1024", "quality": "low", "num_images": 1, "output_format": "jpeg", "background": "sepia"})",
       false,
       0,
       {},
       {}},
      // A semantic size replaces the frozen one: (4 x 4 + 2) x 4; it is
      // priced at the frozen size when it is not in the list: (7 x 4 + 2) x 4.
      {t2i,
       R"({"model": "gpt-image-2", "aspect_ratio": "1:1", "resolution": "2K", "quality": "medium"})",
       R"({"size": "2048x2048", "quality": "medium", "num_images": 1, "output_format": "jpeg"})",
       false,
       0,
       {},
       "72"},
      {t2i,
       R"({"model": "gpt-image-2", "aspect_ratio": "3:2", "resolution": "1K", "quality": "medium"})",
       R"({"size": "1024x688", "quality": "medium", "num_images": 1, "output_format": "jpeg"})",
       false,
       0,
       {},
       "120"},
      {t2i,
       R"({"model": "gpt-image-2", "num_images": 5, "size": "1024x1024"})",
       R"({"size": "1024x1024", "quality": "low", "num_images": 5, "output_format": "jpeg"})",
       false,
       0,
       {},
       {}},
      {t2i,
       R"({"model": "gpt-image-2", "size": "2048x2048", "output_format": "gif"})",
       R"({"size": "2048x2048", "quality": "low", "num_images": 1, "output_format": "gif"})",
       false,
       0,
       {},
       {}},
      {t2i,
       R"({"model": "dall-e-3", "size": "1024x1024"})",
       R"({"size": "1024x1024", "quality": "low", "num_images": 1, "output_format": "jpeg"})",
       false,
       0,
       {},
       {}},
  };
  expect_tiers(f.profiles, cases);
}

// Here the profile supplies the lists and limits, so a value the registry allows can still have no
// tier. 4K, webp and an opaque background are in the registry, but the profile leaves them out.
// The same goes for 16:9, which is not among its aspects.
TEST(OpenAiImageProfiles, ProfileTiers) {
  Fixture f{Documents{}};
  // Sizes: 1:1 1K, 1:1 2K, 3:2 1K (index 2), 3:2 2K, 2:3 1K, 2:3 2K.
  const Json sizes = Documents{}.profiles["profiles"]["p"]["sizes"];
  // Position 3 counts "auto", so it is the size that pricing calls setting 2.
  const std::string three_two = sizes[3].get<std::string>();
  // These strings must outlive the table below, since its rows keep bare pointers into them.
  const std::string creative =
      R"({"size": ")" + three_two + R"(", "quality": "medium", "num_images": 2, "output_format": "jpeg"})";
  const std::string creative_one =
      R"({"size": ")" + three_two + R"(", "quality": "medium", "num_images": 1, "output_format": "jpeg"})";
  // The edit row adds a digit for the inputs, up to the profile's 4. Setting 2 with medium is 2 x
  // 3 + 1 = 7; two inputs give 7 x 4 + 1 = 29; one output gives 29 x 4 + 0 = 116. Its neighbours
  // with 5 and 0 inputs have no tier. The flare rows multiply by 8 because that model allows 8
  // images. Rows without a resolution are priced at 1K, the default.
  const std::vector<TierCase> cases = {
      // setting 2 x 3 + 1 = 7, x 4 + 1.
      {GENERATE,
       R"({"model": "gpt-image-2", "aspect_ratio": "3:2", "quality": "medium", "num_images": 2})",
       creative.c_str(),
       false,
       0,
       {},
       "29"},
      // "auto" over a 3000 x 2000 source takes the profile aspect nearest to 3:2.
      {EDIT_PROFILE, R"({"model": "gpt-image-2", "resolution": "1K", "quality": "medium"})", creative_one.c_str(), true,
       2, providers::PixelSize{3000, 2000}, "116"},
      {EDIT_PROFILE,
       R"({"model": "gpt-image-2", "resolution": "1K", "quality": "medium"})",
       creative_one.c_str(),
       true,
       5,
       providers::PixelSize{3000, 2000},
       {}},
      {EDIT_PROFILE,
       R"({"model": "gpt-image-2", "resolution": "1K", "quality": "medium"})",
       creative_one.c_str(),
       true,
       0,
       providers::PixelSize{3000, 2000},
       {}},
      {GENERATE,
       R"({"model": "gpt-image-2", "aspect_ratio": "3:2", "quality": "medium", "num_images": 2})",
       creative.c_str(),
       false,
       1,
       {},
       {}},
      {GENERATE,
       R"({"model": "gpt-image-2", "aspect_ratio": "16:9", "quality": "medium", "num_images": 2})",
       creative.c_str(),
       false,
       0,
       {},
       {}},
      {GENERATE,
       R"({"model": "gpt-image-2", "aspect_ratio": "3:2", "resolution": "4K", "quality": "medium"})",
       creative.c_str(),
       false,
       0,
       {},
       {}},
      // Without an aspect and a resolution there is no size to price.
      {GENERATE,
       R"({"model": "gpt-image-2", "quality": "medium", "num_images": 2})",
       creative.c_str(),
       false,
       0,
       {},
       {}},
      // Counts are taken unchanged: text never equals the number.
      {GENERATE,
       R"({"model": "gpt-image-2", "aspect_ratio": "3:2", "quality": "medium", "num_images": "2"})",
       creative.c_str(),
       false,
       0,
       {},
       {}},
      {GENERATE,
       R"({"model": "gpt-image-2", "aspect_ratio": "3:2", "quality": "medium", "num_images": 5})",
       R"({"size": "1024x688", "quality": "medium", "num_images": 5, "output_format": "jpeg"})",
       false,
       0,
       {},
       {}},
      {GENERATE,
       R"({"model": "gpt-image-2", "aspect_ratio": "3:2", "quality": "medium", "output_format": "webp"})",
       R"({"size": "1024x688", "quality": "medium", "num_images": 1, "output_format": "webp"})",
       false,
       0,
       {},
       {}},
      {GENERATE,
       R"({"model": "gpt-image-2.5-flare", "aspect_ratio": "3:2", "quality": "medium"})",
       R"({"size": "1024x688", "quality": "medium", "num_images": 1, "output_format": "jpeg"})",
       false,
       0,
       {},
       {}},
      // The flare profile's backgrounds: setting 2 x 3 + 2 = 8, x 8.
      {FLARE,
       R"({"model": "gpt-image-2.5-flare", "aspect_ratio": "3:2", "quality": "max", "background": "Transparent",
                 "output_format": "png"})",
       R"({"size": "1024x688", "quality": "max", "num_images": 1, "output_format": "png", "background": "transparent"})",
       false,
       0,
       {},
       "64"},
      {FLARE,
       R"({"model": "gpt-image-2.5-flare", "aspect_ratio": "3:2", "quality": "max", "background": "transparent"})",
       R"({"size": "1024x688", "quality": "max", "num_images": 1, "output_format": "jpeg", "background": "transparent"})",
       false,
       0,
       {},
       {}},
      {FLARE,
       R"({"model": "gpt-image-2.5-flare", "aspect_ratio": "3:2", "quality": "max", "background": "opaque"})",
       R"({"size": "1024x688", "quality": "max", "num_images": 1, "output_format": "jpeg", "background": "opaque"})",
       false,
       0,
       {},
       {}},
  };
  // Several rows spell this size out in their frozen settings. If the size calculation changes,
  // this line names the cause, where the rows would only show missing or wrong tiers.
  EXPECT_EQ(three_two, "1024x688");
  expect_tiers(f.profiles, cases);
}

}  // namespace
}  // namespace tessary::managed
