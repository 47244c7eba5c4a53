/*
 * Tests node definitions from construction to publication. The definitions start from
 * valid_fields, with changes made per test, and the NodeDefinition constructor checks the result;
 * outcome_of turns a thrown error into a kind and message that can be compared. Later tests take
 * accepted definitions and resolve parameters in layers, estimate costs, look up output ports by
 * handle, derive input ports from exposed parameters and storyboard state, and produce the public
 * JSON. The helpers return fresh values, so no test depends on another having run.
 */
#include "graph/node_definition.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/value_json.hpp"
#include "support/test_support.hpp"

namespace tessary::graph {
namespace {

using test::frozen;
using test::Outcome;
using test::outcome_of;

// Leaving many unset lets PortSchema settle it. The slot test relies on this: clip is a VIDEO port
// with many unset and still reports many.
PortSchema definition_port(const std::string& name, PortType type, bool required = true,
                           std::optional<bool> many = {}) {
  return PortSchema(
      PortFields{.name = name, .port_type = type, .label = name + " label", .required = required, .many = many});
}

// MISSING means the parameter has no default at all, which differs from an empty default value.
// The tests on missing required parameters depend on that difference.
ParamSchema param(const std::string& name, ParamKind kind, ParamDefault default_value = MISSING, bool required = false,
                  bool overrideable = true) {
  ParamFields fields{
      .name = name, .label = name + " label", .kind = kind, .default_value = default_value, .required = required};
  fields.overrideable = overrideable;
  // The choices are fixed to a and b, so tests can use c as a value of the right type that is
  // still refused.
  if (kind == ParamKind::SELECT) fields.choices = core::List{core::Value("a"), core::Value("b")};
  return ParamSchema(fields);
}

// A handler must be present because the constructor refuses a null one. The tests here check
// definitions and never run it.
core::Value no_op_definition(NodeContext&, const core::Mapping&, const core::Mapping&) { return core::Value(); }

// The accepted baseline. Since it breaks no rule, a refusal after an edit must come from that
// edit. The names matter too: the duplicate-name cases add a second image port or a second radius
// parameter and would stop colliding if these were renamed.
NodeDefinition::Fields valid_fields() {
  NodeDefinition::Fields f;
  f.type_id = "image_blur";
  f.label = "Blur";
  f.category = "Image";
  f.behavior = Behavior::MAP;
  f.inputs = {definition_port("image", PortType::IMAGE)};
  f.outputs = {definition_port("image", PortType::IMAGE)};
  f.params = {param("radius", ParamKind::NUMBER, core::Value(2.0))};
  f.handler = no_op_definition;
  return f;
}

// Keeps the names in the order of the JSON text, unlike frozen, which sorts them. The resolve
// tests need this, because the order of supplied names decides which bad value is reported first.
// The text must be a JSON object.
core::Mapping mapping(std::string_view text) { return core::value_from_json(core::parse_json(text)).as_mapping(); }

TEST(NodeDefinitionChecks, RefusesBrokenRulesWithFixedMessages) {
  using Edit = std::function<void(NodeDefinition::Fields&)>;
  // One edit to the baseline and the exact error kind and message it must cause.
  struct Case {
    Edit edit;
    Outcome expected;
  };
  // The enum cases cast numbers such as 7 or 3 that name no member, so the constructor has to test
  // for known members and cannot rely on the type alone. The capacity cases show that 1.0 and true
  // do not count as integers, although both could be converted to 1.
  const std::vector<Case> cases = {
      {[](auto& f) { f.type_id = "Blur"; }, {"ValueError", "Node type identifiers have invalid syntax"}},
      {[](auto& f) { f.type_id = ""; }, {"ValueError", "Node type identifiers have invalid syntax"}},
      {[](auto& f) { f.label = ""; }, {"ValueError", "Node labels cannot be empty"}},
      {[](auto& f) { f.category = ""; }, {"ValueError", "Node categories cannot be empty"}},
      {[](auto& f) { f.behavior = static_cast<Behavior>(7); }, {"TypeError", "Node behavior must be a Behavior value"}},
      {[](auto& f) { f.outputs.clear(); }, {"ValueError", "Nodes require at least one output"}},
      {[](auto& f) { f.inputs.push_back(definition_port("image", PortType::MASK)); },
       {"ValueError", "Node input names must be unique"}},
      {[](auto& f) { f.outputs.push_back(definition_port("image", PortType::MASK)); },
       {"ValueError", "Node output names must be unique"}},
      {[](auto& f) { f.params.push_back(param("radius", ParamKind::TEXT)); },
       {"ValueError", "Node parameter names must be unique"}},
      {[](auto& f) { f.handler = nullptr; }, {"TypeError", "Node handlers must be callable"}},
      {[](auto& f) { f.version = ""; }, {"ValueError", "Node versions cannot be empty"}},
      {[](auto& f) { f.cache_retention = static_cast<CacheRetention>(3); },
       {"ValueError", "Node cache retention must be content, latest_per_node, or latest_terminal_per_node"}},
      {[](auto& f) {
         // Neither setting is wrong alone: a cacheable node may keep its latest entry per node,
         // and a non-cacheable one may have CONTENT retention. Only the pair is refused.
         f.cacheable = false;
         f.cache_retention = CacheRetention::LATEST_PER_NODE;
       },
       {"ValueError", "Non-cacheable nodes cannot own retained cache entries"}},
      {[](auto& f) { f.parallel_items = 0; }, {"ValueError", "Node parallel item counts must be one or greater"}},
      {[](auto& f) {
         // Two parallel items are accepted on a node that is not slow, so it is the combination
         // that breaks the rule.
         f.parallel_items = 2;
         f.slow = true;
       },
       {"ValueError", "Slow nodes must run their items one at a time"}},
      {[](auto& f) { f.cache_suffix = ".PKL"; }, {"ValueError", "Cache suffixes must be simple lowercase extensions"}},
      {[](auto& f) { f.cache_suffix = "pkl"; }, {"ValueError", "Cache suffixes must be simple lowercase extensions"}},
      {[](auto& f) { f.required_secret = "Fal Key"; },
       {"ValueError", "Required provider secrets must use identifier syntax"}},
      {[](auto& f) { f.required_secret_param = "Provider"; },
       {"ValueError", "Required provider secret parameters must use identifier syntax"}},
      {[](auto& f) {
         // Both texts have valid identifier syntax, so the refusal comes from setting the two
         // together.
         f.required_secret = "fal_api_key";
         f.required_secret_param = "provider";
       },
       {"ValueError", "Provider requirements must be static or parameter-selected"}},
      {[](auto& f) { f.required_secret_values = frozen(R"({"fal":"fal_api_key"})"); },
       {"ValueError", "Provider secret choices require a selector parameter"}},
      {[](auto& f) {
         // The selector is set so that the rule requiring one is met and the bad name Fal Key is
         // the only thing left to refuse.
         f.required_secret_param = "provider";
         f.required_secret_values = frozen(R"({"fal":"Fal Key"})");
       },
       {"ValueError", "Provider secret choices must use identifier syntax"}},
      {[](auto& f) {
         // The first entry is valid and the second is not, which proves that the check goes past
         // the first entry.
         f.required_capabilities = {"ffmpeg", "FFprobe"};
       },
       {"ValueError", "Required capabilities must use identifier syntax"}},
      {[](auto& f) { f.tool_versions = frozen(R"({"ffmpeg":6})"); }, {"TypeError", "Tool versions must be strings"}},
      {[](auto& f) { f.reference_capacities = frozen(R"({"":1})"); },
       {"TypeError", "Reference capacity models must be non-empty strings"}},
      {[](auto& f) { f.reference_capacities = frozen(R"({"m":-1})"); },
       {"TypeError", "Reference capacities must be nonnegative integers or null"}},
      {[](auto& f) { f.reference_capacities = frozen(R"({"m":1.0})"); },
       {"TypeError", "Reference capacities must be nonnegative integers or null"}},
      {[](auto& f) { f.reference_capacities = frozen(R"({"m":true})"); },
       {"TypeError", "Reference capacities must be nonnegative integers or null"}},
      {[](auto& f) { f.routing = static_cast<ValueRouting>(3); },
       {"TypeError", "Node value routing must be a ValueRouting value"}},
      {[](auto& f) { f.storyboard_inputs = static_cast<StoryboardInputs>(3); },
       {"TypeError", "Node storyboard inputs must be a StoryboardInputs value"}},
      // The first broken rule in check order is the one reported.
      {[](auto& f) {
         // The outputs are broken before the label, yet the label is reported. The order therefore
         // belongs to the constructor's checks, not to the edits.
         f.outputs.clear();
         f.label = "";
       },
       {"ValueError", "Node labels cannot be empty"}},
      {[](auto& f) {
         // Pins a second pair in the check order: the version is tested before the cache suffix.
         // Moving checks around in the constructor changes which message users see and fails here.
         f.cache_suffix = "bad";
         f.version = "";
       },
       {"ValueError", "Node versions cannot be empty"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Fresh fields for each case keep one edit from leaking into the next.
    auto fields = valid_fields();
    cases[i].edit(fields);
    EXPECT_EQ(outcome_of([&] { NodeDefinition definition(fields); }), cases[i].expected) << "case " << i;
  }
}

TEST(NodeDefinitionChecks, AcceptsWhatTheRulesAllow) {
  using Edit = std::function<void(NodeDefinition::Fields&)>;
  const std::vector<Edit> cases = {
      [](auto& f) { f.cache_suffix = ".pkl"; },
      [](auto& f) { f.cache_suffix = ".glb"; },
      // An input and an output may share a name.
      [](auto& f) {
        f.inputs = {definition_port("value", PortType::ANY)}, f.outputs = {definition_port("value", PortType::ANY)};
      },
      [](auto& f) { f.parallel_items = 8; },
      [](auto& f) {
        // Secret choices are accepted here because the selector parameter is set as well; the
        // refusal table has the same kind of map without a selector.
        f.required_secret_param = "provider";
        f.required_secret_values = frozen(R"({"fal":"fal_api_key","openai":"openai_api_key"})");
      },
      [](auto& f) { f.reference_capacities = frozen(R"({"m1":0,"m2":null,"m3":14})"); },
      [](auto& f) { f.tool_versions = frozen(R"({"ffmpeg":"6.0"})"); },
      [](auto& f) {
        // CONTENT is the one retention shown to be allowed on a non-cacheable node, so turning
        // caching off does not require any other change to the baseline.
        f.cacheable = false;
        f.cache_retention = CacheRetention::CONTENT;
      },
      [](auto& f) { f.cache_retention = CacheRetention::LATEST_TERMINAL_PER_NODE; },
      [](auto& f) {
        f.routing = ValueRouting::REFERENCED_OUTPUT;
        f.storyboard_inputs = StoryboardInputs::MEDIA;
      },
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto fields = valid_fields();
    cases[i](fields);
    // An empty Outcome stands for no error, so a case passes only if the constructor does not
    // throw.
    EXPECT_EQ(outcome_of([&] { NodeDefinition definition(fields); }), Outcome{}) << "case " << i;
  }
}

TEST(NodeDefinitionChecks, ChangedCopiesAreCheckedAgain) {
  // The baseline does not set parallel_items, so the value 1 checked below is the default. Reading
  // it after the copy is made proves that replaced leaves the original untouched.
  const auto definition = NodeDefinition::create(valid_fields());
  const auto parallel = definition->replaced([](auto& f) { f.parallel_items = 2; });
  EXPECT_EQ(parallel->fields().parallel_items, 2);
  EXPECT_EQ(definition->fields().parallel_items, 1);
  // The edit sets only slow, but the copy already carries two parallel items. The rules must run
  // on the merged fields, or this conflict between an old and a new value would slip through.
  EXPECT_EQ(outcome_of([&] { parallel->replaced([](auto& f) { f.slow = true; }); }),
            (Outcome{"ValueError", "Slow nodes must run their items one at a time"}));
  EXPECT_EQ(outcome_of([&] { parallel->replaced([](auto& f) { f.routing = static_cast<ValueRouting>(9); }); }),
            (Outcome{"TypeError", "Node value routing must be a ValueRouting value"}));
}

TEST(NodeDefinitionChecks, ChangedCopiesKeepRolesAndHooks) {
  // The lambda is called on the spot, so the fields are filled in and then handed over as one
  // value, and roled can be const.
  const auto roled = NodeDefinition::create([] {
    auto f = valid_fields();
    f.cache_retention = CacheRetention::LATEST_PER_NODE;
    f.routing = ValueRouting::INPUT_VALUE;
    f.storyboard_inputs = StoryboardInputs::IMAGE;
    f.collects_media_batch = true;
    f.stitches_tiles = true;
    // The hooks give answers that are easy to recognise, true for a port named reference and the
    // number 4, so that calling them through the copy shows they were carried over and not
    // replaced by defaults.
    f.requires_optional_input = [](const core::Mapping&, const PortSchema& p) { return p.name() == "reference"; };
    f.variants_per_item = [](const core::Mapping&) { return std::int64_t{4}; };
    return f;
  }());
  const auto copy = roled->replaced([](auto& f) { f.label = "Blur again"; });
  EXPECT_EQ(copy->label(), "Blur again");
  EXPECT_EQ(copy->cache_retention(), CacheRetention::LATEST_PER_NODE);
  EXPECT_EQ(copy->routing(), ValueRouting::INPUT_VALUE);
  EXPECT_EQ(copy->storyboard_inputs(), StoryboardInputs::IMAGE);
  EXPECT_TRUE(copy->fields().collects_media_batch);
  EXPECT_TRUE(copy->fields().stitches_tiles);
  // This flag was not set on the source, so a copy that turned on every flag would fail here.
  EXPECT_FALSE(copy->fields().plans_tiles);
  // ASSERT ends the test at once if the hook was lost, before the next line calls it.
  ASSERT_TRUE(copy->fields().requires_optional_input);
  EXPECT_TRUE(copy->fields().requires_optional_input({}, definition_port("reference", PortType::IMAGE)));
  ASSERT_TRUE(copy->fields().variants_per_item);
  EXPECT_EQ(copy->fields().variants_per_item({}), 4);
}

TEST(CacheRetentionText, EveryMemberRoundTripsAndOtherTextsAreRefused) {
  const std::pair<CacheRetention, std::string> members[] = {
      {CacheRetention::CONTENT, "content"},
      {CacheRetention::LATEST_PER_NODE, "latest_per_node"},
      {CacheRetention::LATEST_TERMINAL_PER_NODE, "latest_terminal_per_node"},
  };
  // Each member goes to text and back through both readers, then through the public dictionary, so
  // the published spelling cannot drift from the one that is parsed.
  for (const auto& [retention, text] : members) {
    EXPECT_EQ(to_text(retention), text);
    EXPECT_EQ(cache_retention_from_text(text), retention) << text;
    EXPECT_EQ(parse_cache_retention(text), retention) << text;
    auto fields = valid_fields();
    fields.cache_retention = retention;
    EXPECT_EQ(NodeDefinition(fields).to_public_dict()["cache_retention"], text);
  }
  // Matching is exact: a capital letter, a trailing space or a mere beginning such as latest is
  // enough to be refused. The two readers differ only in how they refuse: one returns nullopt, the
  // other throws the same message as the constructor.
  for (const std::string text : {"", "Content", "content ", "latest", "forever"}) {
    EXPECT_EQ(cache_retention_from_text(text), std::nullopt) << text;
    EXPECT_EQ(
        outcome_of([&] { parse_cache_retention(text); }),
        (Outcome{"ValueError", "Node cache retention must be content, latest_per_node, or latest_terminal_per_node"}))
        << text;
  }
}

// Mixes the cases that resolving must tell apart: prompt, seed and strength have defaults, model
// and count are required without one, and seed may not be overridden. The declaration order
// matters as well, since defaults and the list of missing names follow it.
NodeDefinitionPtr resolving_definition() {
  return NodeDefinition::create([] {
    auto f = valid_fields();
    f.params = {
        param("prompt", ParamKind::TEXT, core::Value("")),
        param("seed", ParamKind::INTEGER, core::Value(1), false, /*overrideable=*/false),
        param("model", ParamKind::SELECT, MISSING, /*required=*/true),
        param("strength", ParamKind::NUMBER, core::Value(0.5)),
        param("count", ParamKind::INTEGER, MISSING, /*required=*/true),
    };
    return f;
  }());
}

TEST(ResolveParams, LayersDefaultsSuppliedAndOverride) {
  const auto definition = resolving_definition();
  const core::Mapping supplied = mapping(R"({"count":2,"model":"a","prompt":"cat"})");
  const core::Mapping override_values = mapping(R"({"strength":0.9,"model":"b"})");
  // The defaults come first in declaration order: prompt, seed, strength. Supplied names replace a
  // default in place or are appended in their own order, here count and then model. The override
  // then changes strength to 0.9 and model to b without moving them.
  const core::Mapping resolved = definition->resolve_params(supplied, &override_values);
  EXPECT_EQ(core::to_compact_json(core::json_ready(core::Value(resolved))),
            R"({"prompt":"cat","seed":1,"strength":0.9,"count":2,"model":"b"})");
  // A required parameter given only by the override counts as present.
  const core::FrozenDict only_override = frozen(R"({"model":"a"})");
  // Supplied gives only count and the override gives only model, so the check for missing names
  // must run after both layers are merged.
  EXPECT_EQ(definition->resolve_params(frozen(R"({"count":1})"), &only_override).find("model")->as_text(), "a");
}

TEST(ResolveParams, RefusalsInRuleOrder) {
  const auto definition = resolving_definition();
  struct Case {
    std::string supplied;
    std::string override_values;  // empty: no override
    Outcome expected;
  };
  // Rules run as unknown names, forbidden overrides, missing names, then values; the case with
  // zeta and an overridden seed breaks the first three and reports only zeta. Unknown names from
  // both layers are merged, listed once and sorted: zeta with zeta and beta gives beta, zeta.
  // Missing names keep declaration order instead: model, count. In the last case the supplied
  // count of 1 is valid, but the override 1.5 replaces it and is refused.
  const std::vector<Case> cases = {
      {R"({"zeta":1,"alpha":2,"count":1,"model":"a"})", "", {"ValueError", "Unknown parameters: alpha, zeta"}},
      {R"({"zeta":1})", R"({"zeta":2,"beta":1})", {"ValueError", "Unknown parameters: beta, zeta"}},
      {R"({"count":1,"model":"a"})", R"({"seed":3})", {"ValueError", "Parameters cannot be overridden: seed"}},
      {R"({"zeta":1})", R"({"seed":3})", {"ValueError", "Unknown parameters: zeta"}},
      {R"({})", "", {"ValueError", "Missing required parameters: model, count"}},
      // Values are checked in the order the result holds them: defaults, then supplied names.
      {R"({"count":"x","model":"c"})", "", {"TypeError", "Parameter count must be an integer"}},
      {R"({"model":"c","count":"x"})", "", {"ValueError", "Parameter model has an invalid choice"}},
      {R"({"count":1,"model":"a","strength":"x"})", "", {"TypeError", "Parameter strength must be a finite number"}},
      {R"({"count":1,"model":"a"})", R"({"count":1.5})", {"TypeError", "Parameter count must be an integer"}},
  };
  for (const auto& c : cases) {
    const core::Mapping supplied = mapping(c.supplied);
    const core::Mapping override_values = c.override_values.empty() ? core::Mapping{} : mapping(c.override_values);
    // The override is passed by pointer, and null means that there is none.
    EXPECT_EQ(outcome_of([&] {
                definition->resolve_params(supplied, c.override_values.empty() ? nullptr : &override_values);
              }),
              c.expected)
        << c.supplied << " / " << c.override_values;
    // Checking without resolving refuses alike (a frozen mapping holds its
    // names sorted, so its order is not the text's).
    const core::FrozenDict frozen_supplied = frozen(c.supplied);
    const core::FrozenDict frozen_override = c.override_values.empty() ? core::FrozenDict() : frozen(c.override_values);
    const core::FrozenDict* override_or_null = c.override_values.empty() ? nullptr : &frozen_override;
    // The two functions are compared with each other and not with the expected outcome, because
    // sorting can change the first error. For model c and count x the table expects the model
    // error, but the frozen form holds count first and so reports that one.
    EXPECT_EQ(outcome_of([&] { definition->check_params(frozen_supplied, override_or_null); }),
              outcome_of([&] { definition->resolve_params(frozen_supplied, override_or_null); }))
        << "check_params " << c.supplied << " / " << c.override_values;
  }
  const core::FrozenDict override_values = frozen(R"({"strength":0.9,"model":"b"})");
  EXPECT_NO_THROW(definition->check_params(frozen(R"({"count":2,"model":"a"})"), &override_values));
}

TEST(EstimateCost, PicksTheEstimatorAndChecksItsResult) {
  const CostEstimator flat = [](const core::Mapping&) { return core::Decimal::parse("0.04"); };
  // The cost grows with the number of inputs, 0.01 for each, so two inputs give 0.02. The flat
  // estimator gives 0.04, and the result shows which one was used.
  const InputCostEstimator by_inputs = [](const core::Mapping&, const core::Mapping& inputs) {
    return core::Decimal::parse("0.01") * core::Decimal(static_cast<std::int64_t>(inputs.items.size()));
  };
  const core::Mapping params;
  const core::Mapping no_inputs;
  const core::Mapping two_inputs = mapping(R"({"a":1,"b":2})");
  struct Case {
    bool with_flat;
    bool with_inputs;
    // A pointer, so that null (inputs not known) can be told apart from an empty mapping (known to
    // have no inputs).
    const core::Mapping* inputs;
    std::string expected;
    bool paid;
  };
  // With both estimators set, given inputs select the input-based one, even when empty: 0.01 times
  // 0 is 0. Null falls back to the flat one, 0.04. With only the input-based estimator and null
  // there is nothing to compute from, so the cost is 0 although the node still counts as paid.
  const std::vector<Case> cases = {
      {true, false, &two_inputs, "0.04", true},  // a parameters-only estimator ignores the inputs
      {true, true, &two_inputs, "0.02", true},
      {true, true, &no_inputs, "0", true},  // an empty mapping counts as given
      {true, true, nullptr, "0.04", true},
      {false, true, nullptr, "0", true},
      {false, false, &two_inputs, "0", false},
  };
  for (const auto& c : cases) {
    auto fields = valid_fields();
    if (c.with_flat) fields.paid_estimator = flat;
    if (c.with_inputs) fields.input_cost_estimator = by_inputs;
    const NodeDefinition definition(fields);
    // Comparing text also fixes the printed form: a zero cost must read 0, not 0.00.
    EXPECT_EQ(definition.estimate_cost(params, c.inputs).to_string(), c.expected);
    // Being paid depends on having an estimator, not on the amount, as the paid cases with a cost
    // of 0 show.
    EXPECT_EQ(definition.is_paid(), c.paid);
  }

  auto fields = valid_fields();
  // The result depends on the parameters, so its sign can only be checked when the estimator runs.
  // No inputs are passed, which leaves the cost to this estimator.
  fields.paid_estimator = [](const core::Mapping&) { return core::Decimal::parse("-0.01"); };
  EXPECT_EQ(outcome_of([&] { NodeDefinition(fields).estimate_cost(params); }),
            (Outcome{"ValueError", "Cost estimates must be finite and nonnegative"}));
}

TEST(ResolvedOutputPort, SlotsStandForOneItem) {
  auto fields = valid_fields();
  fields.outputs = {definition_port("tiles", PortType::IMAGE, true, true), definition_port("clip", PortType::VIDEO),
                    definition_port("mask", PortType::MASK)};
  const NodeDefinition definition(fields);
  EXPECT_TRUE(resolved_output_port(definition, "tiles").many());
  // The slot picks one item out of the list, so many is dropped while the port type stays IMAGE.
  EXPECT_FALSE(resolved_output_port(definition, "tiles::2").many());
  EXPECT_EQ(resolved_output_port(definition, "tiles::2").port_type(), PortType::IMAGE);
  // The slot does not clear many here. Unlike tiles, clip never set many itself, so its answer
  // does not come from an explicit setting that the slot could remove.
  EXPECT_TRUE(resolved_output_port(definition, "clip::1").many());
  // Compares the whole schema, so a slot on this port must change nothing at all.
  EXPECT_EQ(resolved_output_port(definition, "mask::0"), definition.output_port("mask"));
  // Only the kind is compared, which leaves the wording of this message free.
  EXPECT_EQ(outcome_of([&] { resolved_output_port(definition, "nothing"); }).kind, "KeyError");
  // The number is above the int64 maximum of 9223372036854775807 and must be refused, not wrapped
  // to some other slot.
  EXPECT_EQ(outcome_of([&] { resolved_output_port(definition, "tiles::99999999999999999999"); }),
            (Outcome{"ValueError", "Port slot is out of range"}));
}

TEST(ExposedParams, HandleNames) {
  // A slot is stripped before the name is read, so param__seed::1 gives seed. The prefix needs
  // both underscores, and what follows must be a valid identifier, which rules out nothing at all
  // and the capital in Seed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"param__seed", "seed"},       {"param__seed::1", "seed"}, {"param__", std::nullopt},
      {"param__Seed", std::nullopt}, {"seed", std::nullopt},     {"param_seed", std::nullopt},
  };
  for (const auto& [handle, expected] : cases) EXPECT_EQ(exposed_param_name(handle), expected) << handle;
  EXPECT_EQ(exposed_param_port_name("seed"), "param__seed");
}

TEST(ExposedParams, PortsByParameterKind) {
  auto fields = valid_fields();
  // Occupies the name that exposing the parameter taken would produce, which sets up the conflict
  // refused at the end.
  fields.inputs.push_back(definition_port("param__taken", PortType::TEXT));
  // Covers the kinds that map to a port type: INTEGER and NUMBER both become NUMBER, and TEXT
  // stays TEXT. SELECT has no matching type. The parameter locked has a supported kind but is not
  // overrideable, so only that flag can cause its refusal.
  fields.params = {param("seed", ParamKind::INTEGER, core::Value(1)),
                   param("strength", ParamKind::NUMBER, core::Value(1.0)),
                   param("prompt", ParamKind::TEXT, core::Value("")),
                   param("mode", ParamKind::SELECT, core::Value("a")),
                   param("locked", ParamKind::INTEGER, core::Value(1), false, false),
                   param("taken", ParamKind::TEXT, core::Value(""))};
  const NodeDefinition definition(fields);

  const PortSchema seed = exposed_param_port(definition, "seed");
  EXPECT_EQ(seed.name(), "param__seed");
  EXPECT_EQ(seed.port_type(), PortType::NUMBER);
  EXPECT_EQ(seed.label(), "seed label");
  EXPECT_FALSE(seed.required());
  EXPECT_FALSE(seed.many());
  EXPECT_EQ(exposed_param_port(definition, "strength").port_type(), PortType::NUMBER);
  EXPECT_EQ(exposed_param_port(definition, "prompt").port_type(), PortType::TEXT);

  // Each name breaks a different rule, so the messages do not depend on the order of the checks.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"mode", "Parameter mode does not support a typed input"},
      {"locked", "Parameter locked cannot be exposed as an input"},
      {"missing", "Unknown exposed parameter: missing"},
      {"taken", "Parameter input param__taken conflicts with a declared input"},
  };
  for (const auto& [name, message] : refused) {
    EXPECT_EQ(outcome_of([&] { exposed_param_port(definition, name); }), (Outcome{"ValueError", message})) << name;
  }
}

// The type in the JSON need not match the definition used with the node: node_input_ports takes
// its definition as an argument, and these tests pair type t with a definition called layered.
GraphNode graph_node(std::string_view json_text) { return GraphNode::from_payload(core::parse_json(json_text)); }

// The three definitions built with this differ only in storyboard_inputs, so differing ports come
// from that setting. The parameter must be called state, as the test nodes store their layers
// under that name.
NodeDefinition layered_definition(StoryboardInputs inputs) {
  auto fields = valid_fields();
  fields.type_id = "layered";
  fields.storyboard_inputs = inputs;
  fields.params = {
      ParamSchema(ParamFields{
          .name = "state", .label = "State", .kind = ParamKind::JSON, .default_value = core::Value(core::Mapping{})}),
      param("opacity", ParamKind::NUMBER, core::Value(1.0))};
  return NodeDefinition(fields);
}

// Keeps the order of the ports, so comparing the result with a list checks order as well as
// content.
std::vector<std::string> names_of(const std::vector<PortSchema>& ports) {
  std::vector<std::string> names;
  for (const auto& p : ports) names.push_back(p.name());
  return names;
}

TEST(NodeInputPorts, DeclaredStoryboardAndExposedInOrder) {
  const auto compositor = layered_definition(StoryboardInputs::IMAGE);
  const auto storyboard = layered_definition(StoryboardInputs::MEDIA);
  const auto other = layered_definition(StoryboardInputs::NONE);

  // This node carries no state, so even a definition that accepts storyboard images gets just its
  // declared port, followed by the exposed one.
  const GraphNode plain =
      graph_node(R"({"id":"n","type":"plugin.compositor.compositor","exposed_params":["opacity"]})");
  EXPECT_EQ(names_of(node_input_ports(compositor, plain)), (std::vector<std::string>{"image", "param__opacity"}));

  // The image layer adds no ports. The storyboard layer g1 has the frames a and b, and each gives
  // an image, a title and a description port: 1 declared + 2 x 3 + 1 exposed = 8.
  const std::string layered_json =
      R"({"id":"n","type":"t","exposed_params":["opacity"],"params":{"state":{"layers":[)"
      R"({"kind":"image","layer_id":"bg"},)"
      R"({"kind":"storyboard","layer_id":"g1","storyboard":{"frames":[{"frame_id":"a"},{"frame_id":"b"}]}}]}}})";
  const GraphNode layered = graph_node(layered_json);
  const std::vector<std::string> expected = {"image",
                                             "storyboard.g1.a.image",
                                             "storyboard.g1.a.title",
                                             "storyboard.g1.a.description",
                                             "storyboard.g1.b.image",
                                             "storyboard.g1.b.title",
                                             "storyboard.g1.b.description",
                                             "param__opacity"};
  const auto on_compositor = node_input_ports(compositor, layered);
  EXPECT_EQ(names_of(on_compositor), expected);
  // Indexes below follow the expected list: 1 is the image of frame a, 2 its title, 5 the title of
  // frame b. Labels count frames from one with two digits, so index 5 reads 02 Title and does not
  // show the frame id.
  EXPECT_EQ(on_compositor[1].port_type(), PortType::IMAGE);
  EXPECT_FALSE(on_compositor[1].accepts_many());
  EXPECT_EQ(on_compositor[1].label(), "01 Image");
  EXPECT_EQ(on_compositor[5].label(), "02 Title");
  EXPECT_EQ(on_compositor[2].port_type(), PortType::TEXT);
  EXPECT_FALSE(on_compositor[2].required());

  const auto on_storyboard = node_input_ports(storyboard, layered);
  // Index 4 is the image slot of frame b. With MEDIA inputs its type widens from IMAGE to MEDIA
  // and it accepts a list, while many stays false: it can take several items but does not demand
  // them.
  EXPECT_EQ(on_storyboard[4].port_type(), PortType::MEDIA);
  EXPECT_TRUE(on_storyboard[4].accepts_many());
  EXPECT_FALSE(on_storyboard[4].many());

  // Only nodes whose storyboard layers add inputs read their state.
  EXPECT_EQ(names_of(node_input_ports(other, layered)), (std::vector<std::string>{"image", "param__opacity"}));
}

TEST(NodeInputPorts, UnreadableStateIsAValueError) {
  const auto compositor = layered_definition(StoryboardInputs::IMAGE);
  // The checks go from the outside in: the state, its layers, each layer, then the storyboard
  // inside it. A missing layer_id and one with a space give the same identity error, since the id
  // becomes part of the port names. An empty frame list falls below the minimum of 1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("x")", "Compositor state must be an object"},
      {R"({"layers":{}})", "Compositor state layers must be a list"},
      {R"({"layers":[3]})", "Compositor state layers must be objects"},
      {R"({"layers":[{"kind":"storyboard","storyboard":{"frames":[{"frame_id":"a"}]}}]})",
       "Invalid storyboard group identity"},
      {R"({"layers":[{"kind":"storyboard","layer_id":"a b","storyboard":{"frames":[{"frame_id":"a"}]}}]})",
       "Invalid storyboard group identity"},
      {R"({"layers":[{"kind":"storyboard","layer_id":"g"}]})", "Unknown storyboard fields"},
      {R"({"layers":[{"kind":"storyboard","layer_id":"g","storyboard":{"frames":[]}}]})",
       "Storyboard requires 1 through 24 frames"},
  };
  for (const auto& [state, message] : cases) {
    // The state text is spliced in as it stands, so each case must be valid JSON; otherwise
    // parsing would fail before the ports are looked at.
    const GraphNode node = graph_node(R"({"id":"n","type":"t","params":{"state":)" + state + "}}");
    EXPECT_EQ(outcome_of([&] { node_input_ports(compositor, node); }), (Outcome{"ValueError", message})) << state;
  }
  // Empty states give no storyboard ports.
  for (const std::string state : {"null", "{}", "\"\"", R"({"layers":null})", R"({"layers":[]})"}) {
    const GraphNode node = graph_node(R"({"id":"n","type":"t","params":{"state":)" + state + "}}");
    // The one port left is the declared image input. A null or empty state counts as having no
    // layers, whereas the non-empty text and the object used as layers in the table above are
    // errors.
    EXPECT_EQ(node_input_ports(compositor, node).size(), 1u) << state;
  }
}

TEST(NodeDefinitionPublic, KeysInOrderAndOverrideSchema) {
  auto fields = valid_fields();
  // Only seed is closed to overrides, so it must be absent from the override schema but still
  // present among the published parameters.
  fields.params = {param("prompt", ParamKind::TEXT, core::Value("")),
                   param("seed", ParamKind::INTEGER, core::Value(1), false, false),
                   param("strength", ParamKind::NUMBER, core::Value(0.5))};
  fields.paid_estimator = [](const core::Mapping&) { return core::Decimal(1); };
  // Written with m2 first; the published text below has m1 first because the frozen mapping sorts
  // its names.
  fields.reference_capacities = frozen(R"({"m2":null,"m1":3})");
  fields.required_capabilities = {"ffmpeg"};
  // Neither this field nor parallel_items appears in the expected key list, so setting them shows
  // that they stay out of the public dictionary.
  fields.preview_output = "image";
  fields.parallel_items = 8;
  const core::Json published = NodeDefinition(fields).to_public_dict();
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so the JSON type must keep insertion order. Adding or
  // moving a published key means updating the list below.
  for (const auto& item : published.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type",
                                            "label",
                                            "category",
                                            "behavior",
                                            "version",
                                            "help",
                                            "paid",
                                            "cacheable",
                                            "cache_retention",
                                            "generative",
                                            "slow",
                                            "reactive",
                                            "targeted_auto_export",
                                            "manual_only",
                                            "palette_hidden",
                                            "required_secret",
                                            "required_secret_param",
                                            "required_secret_values",
                                            "required_capabilities",
                                            "reference_capacities",
                                            "inputs",
                                            "outputs",
                                            "params",
                                            "override_schema"}));
  EXPECT_EQ(published["help"], "");
  // Follows from the estimator set above; the estimator itself is not published, only the fact
  // that there is one.
  EXPECT_EQ(published["paid"], true);
  EXPECT_EQ(published["behavior"], "map");
  EXPECT_EQ(core::to_compact_json(published["reference_capacities"]), R"({"m1":3,"m2":null})");
  EXPECT_EQ(core::to_compact_json(published["override_schema"]),
            R"({"key":"source_filename","params":["prompt","strength"]})");
  // Ports are published in the form that they give themselves, so a change to the port's own
  // dictionary carries through here.
  EXPECT_EQ(published["inputs"][0], fields.inputs[0].to_public_dict());
  EXPECT_EQ(published["params"].size(), 3u);
}

}  // namespace
}  // namespace tessary::graph
