/*
 * Checks the built-in node catalogue at three levels: the static registration tables, the
 * functions that add provider keys, tools and item parallelism to a definition, and the finished
 * registry. The first two levels run on small made-up definitions; the registry tests mostly read
 * one shared registry, built on first use, and compare it with literal expectations, with the
 * tables and with kept text copies. The schema test instead builds its own registry and starts
 * this same program again with an environment variable set, so the initializer of `schema_writer`
 * must run before the test main does.
 */
#include "nodes/catalogue.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "diagnostics/report_compatibility.hpp"
#include "diagnostics/report_contract.hpp"
#include "diagnostics/report_sanitizer.hpp"
#include "nodes/provider_tables.hpp"
#include "support/executor_test_support.hpp"
#include "support/node_schema_copy.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

// Started with TESSARY_TEST_SCHEMA_OUT set, the program writes the public
// schema of a freshly built registry there and exits before any test runs.
const bool schema_writer = [] {
  // Initializing this constant does the work, so it happens during static initialization, before
  // main. Code reached from build_registry here can't count on dynamically initialized globals of
  // other source files being ready.
  const char* out = std::getenv("TESSARY_TEST_SCHEMA_OUT");
  if (out == nullptr) return false;
  test::spit(out, build_registry()->to_json());
  // Ends the process with status 0, which the parent test checks, and skips static destructors and
  // exit handlers. Returning instead would let the child go on to run the whole test suite.
  std::_Exit(0);
}();

using executor::testing::define;
using executor::testing::port;
using graph::NodeDefinition;
using graph::ParamFields;
using graph::ParamKind;
using graph::ParamSchema;
using graph::PortType;

// Walks the table once, gathering the distinct ids, the number of types in each group and the
// hidden flags, then compares the totals with fixed numbers. Adding or moving a type means
// updating these numbers together.
TEST(RegistrationOrder, OneHundredTypesInFifteenGroups) {
  std::set<std::string_view> ids;
  std::map<int, int> per_group;
  int hidden = 0;
  int last_group = 1;
  for (const auto& entry : REGISTRATION_ORDER) {
    // insert reports false for an id already seen, so a duplicate is named here and also leaves
    // the final count of distinct ids short.
    EXPECT_TRUE(ids.insert(entry.type_id).second) << entry.type_id;
    // Group numbers may repeat but never fall: 1, 2, 2, 3 passes, while 2, 1 fails at the second
    // entry.
    EXPECT_GE(entry.group, last_group) << entry.type_id;
    last_group = entry.group;
    ++per_group[entry.group];
    hidden += entry.hidden ? 1 : 0;
  }
  EXPECT_EQ(ids.size(), 100u);
  // The fifteen counts add up to 100. Only groups that occur get a key in per_group, so an emptied
  // group or a sixteenth one makes the maps differ even if the total stays the same.
  const std::map<int, int> expected = {{1, 1}, {2, 28},  {3, 4},  {4, 4},   {5, 6},  {6, 4},  {7, 1}, {8, 5},
                                       {9, 3}, {10, 20}, {11, 1}, {12, 12}, {13, 4}, {14, 2}, {15, 5}};
  EXPECT_EQ(per_group, expected);
  // Seventeen copies are hidden here; three more types hide themselves.
  EXPECT_EQ(hidden, 17);
  // Pins both ends of the order, which the counts can't see: swapping two types inside one group
  // would leave every number above unchanged.
  EXPECT_EQ(REGISTRATION_ORDER.front().type_id, "image_source");
  EXPECT_EQ(REGISTRATION_ORDER.back().type_id, "plugin.storyboard.storyboard");
}

// The table's compile-time check asks whether each entry was given a builder,
// which must stay a constant expression in every build (sanitizers included).
TEST(RegistrationOrder, AnEntryWithoutABuilderIsKnownAtCompileTime) {
  // The lambda captures nothing, so the builder can be made from it in a constant expression.
  // Declaring the entry constexpr makes the compiler prove that.
  constexpr CatalogueEntry given{"image_source", 1, false,
                                 [](const CatalogueInputs&, std::string_view) { return graph::NodeDefinitionPtr(); }};
  // Value initialization leaves the builder unset, the state of a table row whose last element was
  // left out.
  constexpr CatalogueEntry missing{};
  static_assert(given.build.given() && !missing.build.given());
  // Without an implicit conversion from nullptr, a row can't put nullptr in the builder's place
  // and still compile.
  static_assert(!std::is_convertible_v<std::nullptr_t, CatalogueBuilder>);
  for (const auto& entry : REGISTRATION_ORDER) EXPECT_TRUE(entry.build.given()) << entry.type_id;
}

// The tables refer to types by plain text, so a misspelled or removed id would simply match
// nothing when looked up. Each table entry is therefore searched for among the registered ids.
TEST(RegistrationOrder, TablesNameOnlyCatalogueTypes) {
  std::set<std::string_view> ids;
  for (const auto& entry : REGISTRATION_ORDER) ids.insert(entry.type_id);
  for (const auto& [type, key] : STATIC_PROVIDER_SECRETS) EXPECT_TRUE(ids.contains(type)) << type;
  for (const auto type : PARALLEL_IMAGE_PROVIDER_IDS) EXPECT_TRUE(ids.contains(type)) << type;
  for (const auto type : FFMPEG_NODE_IDS) EXPECT_TRUE(ids.contains(type)) << type;
  // count gives 0 when the id is absent, which converts to false. Despite its name, this video
  // type is expected to need no ffmpeg.
  EXPECT_FALSE(std::count(FFMPEG_NODE_IDS.begin(), FFMPEG_NODE_IDS.end(), "session_video"));
}

// Builds the provider selection that the unified nodes declare. The default is always "fal", so
// the caller's list should contain it, as both lists used below do. The list is taken by value so
// its strings can be moved.
ParamSchema provider_param(std::vector<std::string> choices) {
  core::List list;
  for (auto& choice : choices) list.emplace_back(std::move(choice));
  return ParamSchema(ParamFields{.name = "provider",
                                 .label = "Provider",
                                 .kind = ParamKind::SELECT,
                                 .default_value = core::Value(std::string("fal")),
                                 .choices = std::move(list)});
}

// Smallest definition the decorators can work on: no inputs, no parameters and one image output.
// The edit hook lets a test plant field values before decoration, to see whether they are replaced
// or kept.
graph::NodeDefinitionPtr simple(const std::string& type_id, const executor::testing::Edit& edit = nullptr) {
  return define(type_id, {}, {port("image", PortType::IMAGE)}, {}, edit);
}

// Copies the provider-to-key mapping into an ordered map of plain strings, so tests can compare it
// whole and without regard to the order in which the pairs were declared.
std::map<std::string, std::string> secret_values(const graph::NodeDefinition& definition) {
  std::map<std::string, std::string> out;
  for (const auto& [choice, key] : definition.fields().required_secret_values) out[choice] = key.as_text();
  return out;
}

// Each unified type is declared with a single fixed key, which decoration must clear in favour of
// one key per provider, read through the "provider" parameter.
TEST(ProviderRequirement, UnifiedNodesChooseTheKeyByProvider) {
  for (const std::string type : {"image_to_video", "text_to_video", "image_to_image", "text_to_image"}) {
    SCOPED_TRACE(type);
    // The type name decides the expectations: "text_to_video" gives two providers and the ffmpeg
    // tool, "text_to_image" gives six providers and no tool.
    const bool video = type.find("video") != std::string::npos;
    const auto choices = video ? std::vector<std::string>{"fal", "byteplus"}
                               : std::vector<std::string>{"fal", "openai", "gemini", "krea", "recraft", "byteplus"};
    // "stale" is planted so that an empty required_secret afterwards proves the field was cleared
    // and not merely left at its default.
    const auto declared = define(type, {}, {port("image", PortType::IMAGE)}, {provider_param(choices)},
                                 [](NodeDefinition::Fields& f) { f.required_secret = "stale"; });
    const auto decorated = with_provider_requirement(declared);
    EXPECT_EQ(decorated->fields().required_secret, "");
    EXPECT_EQ(decorated->fields().required_secret_param, "provider");
    EXPECT_EQ(secret_values(*decorated).at("fal"), "fal_api_key");
    EXPECT_EQ(secret_values(*decorated).at("byteplus"), "byteplus_api_key");
    // Equal sizes extend the two lookups above to the full set: for an image type, six entries are
    // expected for six choices, so a provider without a key or a surplus key fails.
    EXPECT_EQ(secret_values(*decorated).size(), choices.size());
    EXPECT_EQ(decorated->fields().required_capabilities,
              video ? std::vector<std::string>{"ffmpeg"} : std::vector<std::string>{});
  }
}

TEST(ProviderRequirement, TextAgentStaticKeysAndCapabilities) {
  // This definition has no provider parameter at all, yet the four keys are expected, so they
  // can't be derived from the declared choices.
  const auto agent = with_provider_requirement(simple("text_agent"));
  EXPECT_EQ(agent->fields().required_secret_param, "provider");
  EXPECT_EQ(secret_values(*agent), (std::map<std::string, std::string>{{"openai", "openai_api_key"},
                                                                       {"gemini", "gemini_api_key"},
                                                                       {"anthropic", "anthropic_api_key"},
                                                                       {"fal", "fal_api_key"}}));
  // An empty secret or capability list is an expectation too: for "crop" both planted values must
  // disappear, leaving "" and {}.
  const struct {
    const char* type;
    const char* secret;
    std::vector<std::string> capabilities;
  } cases[] = {
      {"skin_openai", "openai_api_key", {}},
      {"generate_3d", "fal_api_key", {}},
      {"video_fal_upscale", "fal_api_key", {"ffmpeg"}},
      {"video_trim", "", {"ffmpeg"}},
      {"session_video", "", {}},
      {"upscale", "", {"upscayl"}},
      {"crop", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Whatever the declaration held is replaced.
    const auto decorated = with_provider_requirement(simple(c.type, [](NodeDefinition::Fields& f) {
      // Planted in every case, so a decorator that only filled in empty fields, or appended to the
      // capabilities, would fail.
      f.required_secret = "declared_key";
      f.required_capabilities = {"declared"};
    }));
    EXPECT_EQ(decorated->fields().required_secret, c.secret);
    EXPECT_EQ(decorated->fields().required_capabilities, c.capabilities);
  }
}

// Raising a type to eight items takes several conditions at once: a listed type, a paid estimator,
// no slow flag and a declared parallelism of 1. The cases below break these one at a time.
TEST(ItemParallelism, OnlyPaidParallelProvidersRunEightItems) {
  const auto paid = [](NodeDefinition::Fields& f) {
    // Only the presence of an estimator matters in this test, so a flat cost of 1 is enough to
    // make the definition paid.
    f.paid_estimator = [](const core::Mapping&) { return core::Decimal(1); };
  };
  EXPECT_EQ(with_item_parallelism(simple("skin_openai", paid))->fields().parallel_items, 8);
  EXPECT_EQ(with_item_parallelism(simple("text_to_image", paid))->fields().parallel_items, 8);
  // These three are paid as well but stay at 1, which shows that a cost estimator alone doesn't
  // raise the number.
  EXPECT_EQ(with_item_parallelism(simple("krea_text_to_image", paid))->fields().parallel_items, 1);
  EXPECT_EQ(with_item_parallelism(simple("magnific_upscale", paid))->fields().parallel_items, 1);
  EXPECT_EQ(with_item_parallelism(simple("generate_3d", paid))->fields().parallel_items, 1);
  // Free, slow or already parallel declarations keep what they declared.
  EXPECT_EQ(with_item_parallelism(simple("skin_fal"))->fields().parallel_items, 1);
  // Paid but slow: the slow flag wins and the value stays at 1.
  EXPECT_EQ(with_item_parallelism(simple("skin_fal",
                                         [&](NodeDefinition::Fields& f) {
                                           paid(f);
                                           f.slow = true;
                                         }))
                ->fields()
                .parallel_items,
            1);
  // A declared 2 counts as a choice of the type's own and is kept, neither raised to 8 nor reset
  // to 1.
  EXPECT_EQ(with_item_parallelism(simple("skin_fal",
                                         [&](NodeDefinition::Fields& f) {
                                           paid(f);
                                           f.parallel_items = 2;
                                         }))
                ->fields()
                .parallel_items,
            2);
}

// One registry for the tests that only read it.
const graph::NodeRegistry& catalogue() {
  // Built by the first caller and kept until the program ends, so references into it stay valid
  // across tests, and any test can run alone or in any order. Being shared, it must stay
  // read-only.
  static const std::unique_ptr<graph::NodeRegistry> registry = build_registry();
  return *registry;
}

// The same hundred types are seen in two orders: built_in_type_ids follows the registration table,
// while listing the registry follows the type ids.
TEST(BuildRegistry, HoldsEveryTypeOfTheOrderListedByTypeId) {
  const graph::NodeRegistry& registry = catalogue();
  EXPECT_EQ(registry.size(), REGISTRATION_ORDER.size());
  const auto ids = built_in_type_ids();
  // Stops the test on a wrong count, because the loop below uses the same index in
  // REGISTRATION_ORDER.
  ASSERT_EQ(ids.size(), 100u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i], REGISTRATION_ORDER[i].type_id);
    EXPECT_TRUE(registry.contains(ids[i])) << ids[i];
  }
  // Listing the registry yields the types sorted by type id.
  std::vector<std::string> listed;
  for (const auto& definition : registry.definitions()) listed.push_back(definition->type_id());
  // "image_source" is registered first, yet "batch_media" must be listed before it, so a registry
  // that listed in registration order would fail here.
  std::vector<std::string> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, sorted);
}

// The diagnostics contract as shipped in web/ names every operation a
// report of this service carries: a failed job names its node type, as does
// a reviewed plan's refusal, and the compatibility rules name the managed
// operations and plug-in types whose reports wait for the account service.
// Nothing the service sends is sanitized to "unknown".
TEST(BuildRegistry, EveryTypeIsAnOperationOfTheShippedDiagnosticsContract) {
  // Read from the source tree and not from a copy made for the test, so changing the shipped
  // contract without the catalogue, or the reverse, fails here.
  const diagnostics::DiagnosticContract contract = diagnostics::load_diagnostic_contract(
      std::filesystem::path(test::source_root()) / "web" / diagnostics::DIAGNOSTIC_CONTRACT_FILE);
  // Three sources are joined into one list: the node types, the fixed report vocabulary and the
  // operations named by the compatibility rules. A name occurring in more than one is only checked
  // again.
  std::vector<std::string> operations = built_in_type_ids();
  for (const std::string& name : diagnostics::fixed_report_vocabulary().dictionary_operations) {
    operations.push_back(name);
  }
  for (const std::string_view name : diagnostics::first_frame_origin_operations()) operations.emplace_back(name);
  for (const std::string& operation : operations) {
    EXPECT_TRUE(contract.operations.contains(operation)) << operation;
    // Membership in the contract isn't enough; a minimal report is also passed through the
    // sanitizer, to show that the name comes out unchanged. The other fields stay the same, so
    // only the operation varies.
    const core::Json report =
        diagnostics::sanitize_automatic_diagnostic({{"occurrence_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                                    {"occurred_at", "2026-01-02T03:04:05.678Z"},
                                                    {"phase", "execution"},
                                                    {"category", "unexpected"},
                                                    {"operation", operation}},
                                                   contract);
    // A result that isn't an object ends the test here, before a field is read from it.
    ASSERT_TRUE(report.is_object()) << operation;
    // A missing field reads as "" and so fails the comparison just like a replaced name.
    EXPECT_EQ(report.value("operation", ""), operation);
  }
}

// The roles the run path and the service ask of a definition, and exactly
// the built-in types that carry each.
TEST(BuildRegistry, RolesAreCarriedByTheirTypes) {
  using Fields = NodeDefinition::Fields;
  using Ids = std::set<std::string>;
  // Each row pairs a test on the fields with the exact set of types expected to pass it. The
  // lambdas capture nothing and so fit a plain function pointer.
  const struct {
    const char* role;
    bool (*has)(const Fields&);
    Ids types;
  } cases[] = {
      {"input value routing",
       [](const Fields& f) { return f.routing == graph::ValueRouting::INPUT_VALUE; },
       {"reroute"}},
      {"plans_tiles", [](const Fields& f) { return f.plans_tiles; }, {"tile_planner"}},
      {"collects_media_batch", [](const Fields& f) { return f.collects_media_batch; }, {"batch_media"}},
      {"replays_cached_text", [](const Fields& f) { return f.replays_cached_text; }, {"text_agent"}},
      {"exports_files", [](const Fields& f) { return f.exports_files; }, {"export"}},
      {"bare_value_output",
       [](const Fields& f) { return !f.bare_value_output.empty(); },
       {"generate_3d", "image_source"}},
      {"partial_outputs",
       [](const Fields& f) { return !f.partial_outputs.empty(); },
       {"generate_3d", "image_source", "image_flipper", "reference"}},
      {"renders_video_for_plan",
       [](const Fields& f) { return f.renders_video_for_plan; },
       {"video_fal_upscale", "video_fal_frame_interpolation"}},
      {"selects_local_upscale_model", [](const Fields& f) { return f.selects_local_upscale_model; }, {"upscale"}},
      {"freezes_checkpoint", [](const Fields& f) { return f.freezes_checkpoint; }, {"cache"}},
      {"before_image_input",
       [](const Fields& f) { return !f.before_image_input.empty(); },
       {"restore", "compare", "tile_stitcher"}},
      {"previews_without_before", [](const Fields& f) { return f.previews_without_before; }, {"image_preview"}},
      {"quiet_preview_failures",
       [](const Fields& f) { return f.quiet_preview_failures; },
       {"reference", "image_source", "session_result"}},
      {"previews_bundled_output", [](const Fields& f) { return f.previews_bundled_output; }, {"reference"}},
      {"side_previews", [](const Fields& f) { return !f.side_previews.empty(); }, {"image_source", "sectional_mask"}},
      {"result_switch", [](const Fields& f) { return f.result_switch.has_value(); }, {"sectional_mask"}},
      {"shown_switch", [](const Fields& f) { return f.shown_switch.has_value(); }, {"color_match"}},
      {"previews_swatches", [](const Fields& f) { return f.previews_swatches; }, {}},
      {"full_size_preview", [](const Fields& f) { return f.full_size_preview; }, {"plugin.compositor.compositor"}},
  };
  // Comparing whole sets catches both directions: a type that lost its role and a type that gained
  // one. For previews_swatches the expected set is empty, so the first type to take up that role
  // fails until it is listed.
  for (const auto& c : cases) {
    Ids found;
    for (const auto& definition : catalogue().definitions()) {
      if (c.has(definition->fields())) found.insert(definition->type_id());
    }
    EXPECT_EQ(found, c.types) << c.role;
  }
  // The table above shows only that a field is filled in. From here on, the values themselves are
  // checked.
  const graph::NodeRegistry& registry = catalogue();
  const auto& source = registry.get("image_source")->fields();
  EXPECT_EQ(source.bare_value_output, "image");
  // The field is a list of groups of output names; here it holds one group with one name, hence
  // the doubled braces.
  EXPECT_EQ(source.partial_outputs, (std::vector<std::vector<std::string>>{{"image"}}));
  EXPECT_EQ(registry.get("generate_3d")->fields().bare_value_output, "model");
  EXPECT_EQ(registry.get("generate_3d")->fields().partial_outputs, (std::vector<std::vector<std::string>>{{"model"}}));
  EXPECT_EQ(registry.get("image_flipper")->fields().partial_outputs,
            (std::vector<std::vector<std::string>>{{"image"}}));
  EXPECT_EQ(registry.get("reference")->fields().partial_outputs,
            (std::vector<std::vector<std::string>>{{"references"}}));
  EXPECT_EQ(registry.get("restore")->fields().before_image_input, "stitching");
  EXPECT_EQ(registry.get("compare")->fields().before_image_input, "before");
  EXPECT_EQ(registry.get("tile_stitcher")->fields().before_image_input, "original");
  // Reduces the side previews to pairs of output and label, which compare directly and keep their
  // declared order.
  const auto sides = [](const graph::NodeDefinition& definition) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& side : definition.fields().side_previews) out.emplace_back(side.output, side.label);
    return out;
  };
  EXPECT_EQ(sides(*registry.get("image_source")),
            (std::vector<std::pair<std::string, std::string>>{{"alpha", "Alpha"}, {"new_alpha", "New Alpha"}}));
  EXPECT_EQ(sides(*registry.get("sectional_mask")), (std::vector<std::pair<std::string, std::string>>{
                                                        {"image", "Mask"}, {"transparent", "Transparent Result"}}));
  const auto& mask = *registry.get("sectional_mask")->fields().result_switch;
  // Comparing the three parts as one list makes a failure print the whole switch, not just the
  // part that differs.
  EXPECT_EQ(std::vector<std::string>({mask.param, mask.value, mask.output}),
            std::vector<std::string>({"node_preview", "Show Transparency", "transparent"}));
  const auto& match = *registry.get("color_match")->fields().shown_switch;
  EXPECT_EQ(std::vector<std::string>({match.param, match.value, match.output}),
            std::vector<std::string>({"show_selection", "", "selection"}));
}

// Hiding has two sources, the table's flag and a type's own declaration, and both must end up in
// palette_hidden. 17 flagged entries and 3 self-hidden types give the 20.
TEST(BuildRegistry, TwentyTypesAreHiddenFromThePalette) {
  std::set<std::string> expected;
  for (const auto& entry : REGISTRATION_ORDER) {
    if (entry.hidden) expected.emplace(entry.type_id);
  }
  // Three types hide themselves in their own declaration.
  for (const char* own : {"video_transcribe", "session_model3d", "session_model3d_frame"}) expected.emplace(own);
  std::set<std::string> hidden;
  for (const auto& definition : catalogue().definitions()) {
    if (definition->fields().palette_hidden) hidden.insert(definition->type_id());
  }
  // Checked apart from the set: if the table also flagged one of the three self-hidden types, both
  // sets would shrink to 19 and still be equal.
  EXPECT_EQ(hidden.size(), 20u);
  EXPECT_EQ(hidden, expected);
}

TEST(BuildRegistry, TypesPerPaletteCategory) {
  std::map<std::string, int> counts;
  for (const auto& definition : catalogue().definitions()) ++counts[definition->fields().category];
  // The counts add up to the 100 registered types. A type moved to another category changes two
  // numbers, and a misspelled category shows up as an extra key.
  const std::map<std::string, int> expected = {
      {"IO", 8},
      {"Prompt", 1},
      {"Utility", 8},
      {"Video", 29},
      {"Video Generation", 8},
      {"Generate Text", 1},
      {"Generate Edits", 15},
      {"3D", 4},
      {"Transform", 7},
      {"Mask", 5},
      {"Color", 7},
      {"Stitch Restore", 1},
      {"Upscale", 2},
      {"Custom", 1},
      {"Compositor", 3},
  };
  EXPECT_EQ(counts, expected);
}

// The requirement fields and item parallelism of every registered type
// follow the catalogue's tables, whatever the declarations held.
TEST(BuildRegistry, EveryTypeCarriesTheRequirementsOfTheTables) {
  // Sets give quick lookup and drop repeats, so the sizes expected below count distinct ids: an id
  // entered twice in a table can't make up for a missing one.
  const std::set<std::string_view> ffmpeg(FFMPEG_NODE_IDS.begin(), FFMPEG_NODE_IDS.end());
  const std::set<std::string_view> parallel(PARALLEL_IMAGE_PROVIDER_IDS.begin(), PARALLEL_IMAGE_PROVIDER_IDS.end());
  // Written out here because these five types choose their key through a parameter. The other
  // types must have neither the parameter name nor any per-provider keys.
  const std::set<std::string_view> by_parameter = {"text_agent", "image_to_image", "text_to_image", "image_to_video",
                                                   "text_to_video"};
  EXPECT_EQ(ffmpeg.size(), 33u);
  EXPECT_EQ(parallel.size(), 14u);
  std::set<std::string> needing_ffmpeg;
  for (const auto& definition : catalogue().definitions()) {
    const std::string& id = definition->type_id();
    SCOPED_TRACE(id);
    const auto& f = definition->fields();
    EXPECT_EQ(f.required_secret, static_provider_secret(id));
    EXPECT_EQ(f.required_secret_param, by_parameter.contains(id) ? "provider" : "");
    EXPECT_EQ(f.required_secret_values.empty(), !by_parameter.contains(id));
    // Builds the exact list expected for this type. Vectors compare in order, so a definition with
    // an extra or repeated tool fails as well.
    std::vector<std::string> tools;
    if (ffmpeg.contains(id)) tools.emplace_back("ffmpeg");
    if (id == "upscale") tools.emplace_back("upscayl");
    EXPECT_EQ(f.required_capabilities, tools);
    if (!f.required_capabilities.empty() && f.required_capabilities.front() == "ffmpeg") needing_ffmpeg.insert(id);
    // The else branch matters too: a type outside the table must run one item at a time, so a
    // declaration can't quietly bring its own higher number.
    EXPECT_EQ(f.parallel_items, parallel.contains(id) ? PROVIDER_ITEM_PARALLELISM : 1);
    // A listed type that was free or slow would not be raised by with_item_parallelism, so its
    // place in the table would have no effect.
    if (parallel.contains(id)) {
      EXPECT_TRUE(definition->is_paid() && !f.slow);
    }
  }
  // Counts from the registry's side: 33 types needing ffmpeg match the 33 table entries only if
  // each listed id is really registered.
  EXPECT_EQ(needing_ffmpeg.size(), 33u);
  EXPECT_FALSE(needing_ffmpeg.contains("session_video"));
}

// The previous test takes much of its expectation from the tables, so an error in a table would
// pass there. Here the keys are written out and compared with the registered definitions.
TEST(BuildRegistry, KeysChosenByProviderTable) {
  const struct {
    const char* type;
    std::map<std::string, std::string> keys;  // the provider values named, with their key fields
    std::size_t choices;                      // every provider choice that has a key
    std::vector<std::string> tools;
  } cases[] = {
      {"image_to_video", {{"fal", "fal_api_key"}, {"byteplus", "byteplus_api_key"}}, 2, {"ffmpeg"}},
      {"text_to_video", {{"fal", "fal_api_key"}, {"byteplus", "byteplus_api_key"}}, 2, {"ffmpeg"}},
      {"image_to_image", {{"fal", "fal_api_key"}, {"openai", "openai_api_key"}, {"recraft", "recraft_api_key"}}, 6, {}},
      {"text_to_image",
       {{"gemini", "gemini_api_key"}, {"krea", "krea_api_key"}, {"byteplus", "byteplus_api_key"}},
       6,
       {}},
      {"text_agent", {{"anthropic", "anthropic_api_key"}, {"openai", "openai_api_key"}}, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const graph::NodeDefinition& definition = *catalogue().find(c.type);
    const auto values = secret_values(definition);
    // Only some pairs are spelled out; the count below covers the rest. For "image_to_image",
    // three are named and six must exist. A missing provider makes at() throw, which also fails
    // the test.
    for (const auto& [choice, key] : c.keys) EXPECT_EQ(values.at(choice), key) << choice;
    EXPECT_EQ(values.size(), c.choices);
    EXPECT_EQ(definition.fields().required_secret, "");
    EXPECT_EQ(definition.fields().required_capabilities, c.tools);
  }
}

// Does for fixed keys, tools and parallelism what the test above does for provider choices: the
// literal values, such as 8, catch a changed constant or table that a comparison with the tables
// would follow.
TEST(BuildRegistry, StaticKeysToolsAndParallelItemsOfNamedTypes) {
  const struct {
    const char* type;
    const char* secret;
    std::vector<std::string> tools;
    std::int64_t parallel_items;
  } cases[] = {
      {"skin_openai", "openai_api_key", {}, 8},
      {"text_to_image", "", {}, 8},
      {"krea_text_to_image", "krea_api_key", {}, 1},
      {"magnific_upscale", "magnific_api_key", {}, 1},
      {"generate_3d", "fal_api_key", {}, 1},
      {"session_video", "", {}, 1},
      {"upscale", "", {"upscayl"}, 1},
      {"video_fal_upscale", "fal_api_key", {"ffmpeg"}, 1},
      {"video_trim", "", {"ffmpeg"}, 1},
      {"skin", "", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto& f = catalogue().find(c.type)->fields();
    EXPECT_EQ(f.required_secret, c.secret);
    EXPECT_EQ(f.required_capabilities, c.tools);
    EXPECT_EQ(f.parallel_items, c.parallel_items);
  }
}

// The executor keeps a few rules for named built-in types and is tested
// there with small declarations of those ids; the real declarations have the
// ports and parameters those rules read.
TEST(BuildRegistry, DeclarationsMeetTheExecutorsPerTypeRules) {
  // Keeps the declared port order, which the check on the first output of "image_source" depends
  // on.
  const auto names = [](const std::vector<graph::PortSchema>& ports) {
    std::vector<std::string> out;
    for (const auto& port : ports) out.push_back(port.name());
    return out;
  };
  const auto has_param = [](const graph::NodeDefinition& definition, const std::string& name) {
    for (const auto& param : definition.fields().params) {
      if (param.name() == name) return true;
    }
    return false;
  };
  const graph::NodeRegistry& registry = catalogue();
  const auto model = names(registry.find("generate_3d")->outputs());
  // Compared as sets: exactly these two outputs must exist, in whichever order they are declared.
  EXPECT_EQ(std::set<std::string>(model.begin(), model.end()), (std::set<std::string>{"model", "image"}));
  const auto references = names(registry.find("reference")->outputs());
  // Only the presence of this output is required; the type may declare others beside it.
  EXPECT_NE(std::find(references.begin(), references.end(), "references"), references.end());
  const auto flipped = names(registry.find("image_flipper")->outputs());
  EXPECT_NE(std::find(flipped.begin(), flipped.end(), "image"), flipped.end());
  // Position counts here: "image" must come first, not merely be present.
  EXPECT_EQ(names(registry.find("image_source")->outputs()).front(), "image");
  EXPECT_TRUE(has_param(*registry.find("upscale"), "model"));
  EXPECT_TRUE(has_param(*registry.find("text_agent"), "cached_text_result"));
  // An exact match, so a second input on "reroute" would fail as much as a renamed one.
  EXPECT_EQ(names(registry.find("reroute")->inputs()), std::vector<std::string>{"value"});
  for (const char* video_tool : {"video_fal_upscale", "video_fal_frame_interpolation"}) {
    // Held in a variable so that begin and end below come from the same vector.
    const auto outputs = registry.find(video_tool)->outputs();
    EXPECT_TRUE(std::any_of(outputs.begin(), outputs.end(), [](const graph::PortSchema& port) {
      return port.port_type() == PortType::VIDEO;
    })) << video_tool;
  }
}

// The published schema is the same text in every process: nothing in it may
// depend on addresses, hash seeds or the time of building. The test program
// runs itself again as a fresh process that only writes the schema.
TEST(BuildRegistry, ThePublicSchemaIsTheSameInAnotherProcess) {
  // A fresh registry is built here, as in the child, so both texts come from a first build and not
  // from one that earlier tests have read.
  const std::string here = build_registry()->to_json();
  test::TempDir temp("schema");
  const std::string out = (temp / "schema.json").string();
  // fork copies this process, but exec then replaces the copy with a new start of the same
  // program, found through /proc/self/exe. Only a new start gets new addresses and hash seeds;
  // comparing with the forked copy alone would prove little.
  const pid_t child = ::fork();
  // Only the child enters this branch. If exec fails, it leaves with 127 through _exit, so it
  // neither runs more tests nor cleans up objects that belong to the parent.
  if (child == 0) {
    ::setenv("TESSARY_TEST_SCHEMA_OUT", out.c_str(), 1);
    ::execl("/proc/self/exe", "catalogue_test", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The file is worth reading only if the child ended normally with 0. A crash or a failed exec
  // stops the test here and shows the raw status.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(test::slurp(temp / "schema.json"), here);
  // Two empty or nearly empty schemas would also be equal, so a minimum length guards the
  // comparison.
  EXPECT_GT(here.size(), 100u);
}

// Everything a definition holds that the public schema leaves out, one line
// per type in registration order: its place in the order, the roles it plays
// and the hooks it declares (named when present). Only values other than the
// field's default are written, so a line reads as the type's own choices.
std::string unpublished_declarations(const graph::NodeRegistry& registry) {
  using core::Json;
  std::string out;
  // Following the table and not the registry's sorted listing makes the place in the order part of
  // the text: moving an entry moves its line.
  for (const auto& entry : REGISTRATION_ORDER) {
    const auto& f = registry.get(std::string(entry.type_id))->fields();
    Json line = Json::object();
    line["type"] = f.type_id;
    line["group"] = entry.group;
    if (entry.hidden) line["hidden_copy"] = true;
    // These helpers write into this round's `line` by reference and leave out false or empty
    // values, so a new field at its default changes no existing line.
    const auto flag = [&](const char* name, bool value) {
      if (value) line[name] = true;
    };
    const auto text = [&](const char* name, const std::string& value) {
      if (!value.empty()) line[name] = value;
    };
    // The defaults are repeated here as literals, 1 for parallelism and ".json" for the suffix. If
    // a default changes in the declaration, this comparison has to change with it.
    if (f.parallel_items != 1) line["parallel_items"] = f.parallel_items;
    text("preview_output", f.preview_output);
    if (f.cache_suffix != ".json") line["cache_suffix"] = f.cache_suffix;
    if (!f.tool_versions.empty()) line["tool_versions"] = core::json_ready(core::Value(f.tool_versions));
    // Enumerations are written as their numbers, so inserting or reordering enumerators changes
    // the text even when no declaration did.
    if (f.routing != graph::ValueRouting::NONE) line["routing"] = static_cast<int>(f.routing);
    if (f.storyboard_inputs != graph::StoryboardInputs::NONE) {
      line["storyboard_inputs"] = static_cast<int>(f.storyboard_inputs);
    }
    flag("source_only", f.source_only);
    flag("passes_text_through", f.passes_text_through);
    flag("selects_text_by_index", f.selects_text_by_index);
    flag("replays_cached_text", f.replays_cached_text);
    flag("blank_prompt_allowed", f.blank_prompt_allowed);
    flag("collects_media_batch", f.collects_media_batch);
    flag("plans_tiles", f.plans_tiles);
    flag("stitches_tiles", f.stitches_tiles);
    flag("exports_files", f.exports_files);
    flag("runs_unconnected", f.runs_unconnected);
    text("bare_value_output", f.bare_value_output);
    if (!f.partial_outputs.empty()) line["partial_outputs"] = f.partial_outputs;
    flag("renders_video_for_plan", f.renders_video_for_plan);
    flag("selects_local_upscale_model", f.selects_local_upscale_model);
    flag("freezes_checkpoint", f.freezes_checkpoint);
    text("before_image_input", f.before_image_input);
    flag("previews_without_before", f.previews_without_before);
    flag("quiet_preview_failures", f.quiet_preview_failures);
    flag("previews_bundled_output", f.previews_bundled_output);
    // The key comes into being with the first push, so a type without side previews has no such
    // key and not an empty list.
    for (const auto& side : f.side_previews) line["side_previews"].push_back({side.output, side.label});
    flag("previews_swatches", f.previews_swatches);
    // Pairs each name with a pointer to the optional field, so one body serves both switches
    // without copying them; the inner test skips a switch that isn't set.
    for (const auto& [name, preview_switch] :
         {std::pair{"result_switch", &f.result_switch}, std::pair{"shown_switch", &f.shown_switch}}) {
      if (*preview_switch) {
        line[name] = {(*preview_switch)->param, (*preview_switch)->value, (*preview_switch)->output};
      }
    }
    flag("full_size_preview", f.full_size_preview);
    // Unlike the other fields, the hook list is written even when empty, so a type without hooks
    // says so openly.
    Json hooks = Json::array();
    const auto hook = [&](const char* name, bool present) {
      if (present) hooks.push_back(name);
    };
    // A callable has no text form, so only its presence is recorded. Replacing one handler with
    // another leaves the line unchanged, while adding or dropping one shows.
    hook("handler", static_cast<bool>(f.handler));
    hook("paid_estimator", static_cast<bool>(f.paid_estimator));
    hook("input_cost_estimator", static_cast<bool>(f.input_cost_estimator));
    hook("asset_hasher", static_cast<bool>(f.asset_hasher));
    hook("count_estimator", static_cast<bool>(f.count_estimator));
    hook("item_keys_estimator", static_cast<bool>(f.item_keys_estimator));
    hook("plan_estimator", static_cast<bool>(f.plan_estimator));
    hook("on_cache_hit", static_cast<bool>(f.on_cache_hit));
    hook("requires_optional_input", static_cast<bool>(f.requires_optional_input));
    hook("variants_per_item", static_cast<bool>(f.variants_per_item));
    hook("retired_model", static_cast<bool>(f.retired_model));
    // Moved only after the last hook call, since the helper pushes into this array by reference.
    line["hooks"] = std::move(hooks);
    out += core::to_compact_json(line) + "\n";
  }
  return out;
}

// However the declarations are written, the schema the interface receives
// stays the same text, and so do the parts of each declaration it never sees.
TEST(BuildRegistry, DeclarationsMatchTheKeptCopies) {
  const graph::NodeRegistry& registry = catalogue();
  // The compact schema has no line end of its own, so one is added to match the kept file. The
  // second text needs none, as each of its lines already ends with one.
  test::expect_same_as_kept_copy(core::to_compact_json(registry.to_public_dict()) + "\n",
                                 test::PUBLIC_NODE_SCHEMA_COPY);
  test::expect_same_as_kept_copy(unpublished_declarations(registry), test::UNPUBLISHED_DECLARATIONS_COPY);
}

}  // namespace
}  // namespace tessary::nodes
