/*
 * Exercises OperationBindings against JSON documents written to a temporary folder, with refusals
 * checked as exact error kinds or messages. The fixture holds an instance that reads its document
 * on the first question and keeps it after a successful load, so a test writes the document before
 * asking. The operation() helper builds one valid operation, and each test overrides the field
 * under study. The tests go from loading, through byte and reference limits and the yes-or-no
 * questions about an input shape, to matching a whole execution plan against a node definition and
 * its parameters.
 */
#include "managed/operation_bindings.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graph/node_definition.hpp"
#include "support/executor_test_support.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using core::Value;

// A resource folder whose bindings document the test writes.
class Bindings : public testing::Test {
 protected:
  // Replaces the whole document on disk. An instance that has already loaded one successfully does
  // not notice, so tests that need several valid documents create a new OperationBindings for
  // each.
  void write(const Json& document) {
    test::spit_with_parents(dir / OPERATION_BINDINGS_DOCUMENT, core::to_compact_json(document));
  }
  // Starts from a complete, acceptable operation and applies the overrides in extra on top, so a
  // test case names just the field it changes. The shape has no default because it decides which
  // questions the operation answers.
  static Json operation(const std::string& shape, Json extra = Json::object()) {
    // The schema version 2 here belongs to the operation and must agree with the default in
    // identity(); the surrounding document carries its own version, 1. Of the two recraft models
    // one is spelled with a hyphen and one without, which the alias cases of the plan test depend
    // on.
    Json binding{{"schema_version", 2},
                 {"bindings", Json::array({{{"definition", "recraft_text_to_image"}, {"model", "recraft-v3"}},
                                           {{"definition", "recraft_text_to_image"}, {"model", "recraftv4"}},
                                           {{"definition", "image_expand"}},
                                           {{"definition", "agent"}, {"model", "gpt-5.6-luna"}},
                                           {{"definition", "agent"}, {"model", "claude-x"}}})},
                 {"allowed_output_types", Json::array({"image"})},
                 {"input_shape", shape},
                 {"maximum_input_asset_bytes", 1000},
                 {"maximum_input_manifest_bytes", 5000},
                 {"maximum_prompt_bytes", 1000}};
    // A null override removes the key instead of storing null, so {"input_shape", nullptr}
    // produces an operation with no input_shape at all. An explicit JSON null therefore cannot be
    // written through this helper.
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it.value().is_null()) {
        binding.erase(it.key());
      } else {
        binding[it.key()] = it.value();
      }
    }
    return binding;
  }
  // The version is a Json and not an int so that cases can pass true or 2.0 and check that the
  // type matters as well as the value.
  static Json identity(const std::string& id, Json version = 2) {
    return Json{{"operation_id", id}, {"operation_schema_version", std::move(version)}};
  }

  // Must stay declared before bindings: members are initialised in declaration order, and bindings
  // takes its path from dir. No document exists yet when bindings is constructed, which works
  // because reading waits for the first question.
  test::TempDir dir{"bindings"};
  OperationBindings bindings{dir.path()};
};

// Builds a minimal definition with a single image output. The rule, set through the callback,
// decides which parameters name the model: MODEL_PARAMETER reads "model", while PER_PROVIDER also
// looks at provider-specific ones.
graph::NodeDefinitionPtr node(const std::string& type_id, graph::PlanModelRule rule = graph::PlanModelRule::MODEL_PARAMETER) {
  using executor::testing::port;
  return executor::testing::define(type_id, {}, {port("image", graph::PortType::IMAGE)}, {},
                                   [rule](graph::NodeDefinition::Fields& f) {
    f.reviewed_plan.model = rule;
  });
}

// The operation is taken as Json so that a case can hand in something that is not a mapping.
Json plan(const std::string& node_type, Json operation, const std::string& output = "image") {
  return Json{{"node_type", node_type}, {"operation", std::move(operation)}, {"expected_output_type", output}};
}

TEST_F(Bindings, AnEmptyOrBrokenDocumentFailsEveryQuestionAndIsReadAgain) {
  // Missing: the file system's error, tried again on the next question.
  EXPECT_EQ(test::outcome_of([&] { bindings.maximum_prepared_input_bytes(); }).kind, "FileNotFoundError");
  // Each document breaks one rule of the top level: a version other than 1, a boolean version, and
  // operations that are not an object.
  for (const Json& document : {Json{{"schema_version", 2}, {"operations", Json::object()}},
                               Json{{"schema_version", true}, {"operations", Json::object()}},
                               Json{{"schema_version", 1}, {"operations", Json::array()}}}) {
    write(document);
    // None of these documents contains "a", yet the error is about the document: its form is
    // checked before the operation is looked up. The same instance is asked every time, so a
    // failed load must not be remembered.
    EXPECT_EQ(test::outcome_of([&] { bindings.managed_input_shape(identity("a")); }),
              (test::Outcome{"ValueError", "Canonical execution plan operation binding is unavailable"}))
        << document.dump();
  }
  // Written directly because write() takes a Json value and so can only produce well-formed text.
  test::spit_with_parents(dir / OPERATION_BINDINGS_DOCUMENT, "{not json");
  EXPECT_EQ(test::outcome_of([&] { bindings.maximum_prepared_input_bytes(); }).message,
            "Canonical execution plan operation binding is unavailable");
  // The shipped document binds nothing: every question fails closed.
  write(Json{{"schema_version", 1}, {"operations", Json::object()}});
  // An empty operations object is a valid document, so the message changes from the binding being
  // unavailable to there being no constraints to take a maximum from. This is also the load that
  // sticks.
  EXPECT_EQ(test::outcome_of([&] { bindings.maximum_prepared_input_bytes(); }).message,
            "Provider input constraints are unavailable");
  EXPECT_EQ(test::outcome_of([&] { bindings.managed_input_limits(identity("a")); }).message,
            "Provider input operation does not match its schema");
  // Once loaded the document is kept.
  write(Json{{"schema_version", 1}, {"operations", {{"a", operation("prompt_and_image_settings")}}}});
  // The file now does contain "a", but this instance still answers from the empty document it
  // loaded above. Only the fresh instance below sees the change.
  EXPECT_EQ(test::outcome_of([&] { bindings.managed_input_shape(identity("a")); }).message,
            "Provider input operation does not match its schema");
  OperationBindings fresh(dir.path());
  EXPECT_EQ(fresh.managed_input_shape(identity("a")), "prompt_and_image_settings");
}

TEST_F(Bindings, IdentitiesLimitsAndReferenceLimits) {
  // The document mixes usable operations with ones whose reference limit is refused. Such a bad
  // limit spoils just the reference question: the overall maximum below is still answered.
  write(Json{{"schema_version", 1},
             {"operations",
              {{"text", operation("prompt_references_and_image_settings")},
               {"sixteen", operation("prompt_source_and_references", {{"maximum_reference_images", 16}})},
               {"seventeen", operation("prompt_source_and_references", {{"maximum_reference_images", 17}})},
               {"video", operation("prompt_references_and_video_settings", {{"maximum_reference_images", 30}})},
               {"video31", operation("byteplus_video_reference_settings_v1", {{"maximum_reference_images", 31}})},
               {"video_none", operation("prompt_references_and_video_settings")},
               {"plain", operation("", {{"input_shape", nullptr}, {"maximum_input_asset_bytes", 4000}})}}}});
  // The second figure is what the manifest allowance leaves after the prompt: 5000 - 1000 = 4000.
  EXPECT_EQ(bindings.managed_input_limits(identity("text")), (ManagedInputLimits{1000, 4000}));
  EXPECT_EQ(bindings.maximum_prepared_input_bytes(), 4000);
  // An operation without input_shape still answers, with an empty string and no error.
  EXPECT_EQ(bindings.managed_input_shape(identity("plain")), "");

  // One question put to one identity. An empty message means that answer is expected; otherwise
  // the question must throw a ValueError with that message and answer is ignored.
  struct Case {
    Json identity;
    std::function<Json(const Json&)> ask;
    Json answer;  // or the error message as text in `message`
    std::string message = {};
  };
  const auto image_limit = [&](const Json& i) { return Json(bindings.managed_input_image_reference_limit(i)); };
  const auto video_limit = [&](const Json& i) { return Json(bindings.managed_input_video_reference_limit(i)); };
  const auto limits = [&](const Json& i) { return Json(bindings.managed_input_limits(i).asset_bytes); };
  // Image shapes fall back to 10 references when the operation sets no limit and accept up to 16.
  // Video shapes have no fallback, so a missing limit is an error, and accept up to 30. Asking the
  // image question of a video shape, or the reverse, gives 0 and does not throw. In the identity
  // cases 2.0 is refused although it equals 2 numerically, so the version has to be an integer; a
  // non-object identity gets a message of its own.
  const std::vector<Case> cases = {
      {identity("text"), image_limit, 10},
      {identity("sixteen"), image_limit, 16},
      {identity("seventeen"), image_limit, nullptr, "Provider image reference constraint is unavailable"},
      {identity("video"), image_limit, 0},
      {identity("video"), video_limit, 30},
      {identity("video31"), video_limit, nullptr, "Provider image reference constraint is unavailable"},
      {identity("video_none"), video_limit, nullptr, "Provider image reference constraint is unavailable"},
      {identity("text"), video_limit, 0},
      {identity("text", true), limits, nullptr, "Provider input operation does not match its schema"},
      {identity("text", 2.0), limits, nullptr, "Provider input operation does not match its schema"},
      {identity("text", 1), limits, nullptr, "Provider input operation does not match its schema"},
      {identity("nope"), limits, nullptr, "Provider input operation does not match its schema"},
      {Json{{"operation_id", "text"}}, limits, nullptr, "Provider input operation does not match its schema"},
      {Json("text"), limits, nullptr, "Provider input operation is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity.dump());
    if (c.message.empty()) {
      EXPECT_EQ(c.ask(c.identity), c.answer);
    } else {
      EXPECT_EQ(test::outcome_of([&] { c.ask(c.identity); }), (test::Outcome{"ValueError", c.message}));
    }
  }
}

TEST_F(Bindings, InvalidLimitsAreRefusedAndLeaveTheLargestUnknown) {
  // Each entry damages one limit. A prompt allowance of 5000 equals the manifest allowance and
  // would leave 5000 - 5000 = 0 bytes, true and 1000.0 have the wrong JSON type, and the null
  // entry drops the key through operation().
  const std::vector<Json> broken = {
      {{"maximum_input_asset_bytes", 127}},
      {{"maximum_prompt_bytes", 5000}},
      {{"maximum_prompt_bytes", 0}},
      {{"maximum_input_manifest_bytes", true}},
      {{"maximum_input_asset_bytes", nullptr}},
      {{"maximum_input_asset_bytes", 1000.0}},
  };
  for (const Json& change : broken) {
    SCOPED_TRACE(change.dump());
    // Every case needs its own folder and instance, since an instance keeps the first document it
    // loads.
    test::TempDir root{"bindings-limits"};
    test::spit_with_parents(root / OPERATION_BINDINGS_DOCUMENT,
                            core::to_compact_json(Json{{"schema_version", 1},
                                                       {"operations",
                                                        {{"good", operation("prompt_and_image_settings")},
                                                         {"bad", operation("prompt_and_image_settings", change)}}}}));
    OperationBindings limits(root.path());
    // The broken neighbour does not affect a sound operation that is asked about by name.
    EXPECT_EQ(limits.managed_input_limits(identity("good")).asset_bytes, 1000);
    EXPECT_EQ(test::outcome_of([&] { limits.managed_input_limits(identity("bad")); }).message,
              "Provider input constraints are unavailable");
    // The maximum covers the whole document, so one invalid operation makes it unknown; it is not
    // computed from the remaining good ones.
    EXPECT_EQ(test::outcome_of([&] { limits.maximum_prepared_input_bytes(); }).message,
              "Provider input constraints are unavailable");
  }
}

TEST_F(Bindings, EveryShapeAnswersItsOwnQuestions) {
  // Answers are compared as one string, so yes must list its letters in the order in which the
  // checks below append them.
  struct Case {
    std::string shape;
    std::string yes;  // letters of the questions answering yes: R S E M V 3 I O K
  };
  const std::vector<Case> cases = {
      {"byteplus_image_edit_settings_v1", "RSK"},
      {"byteplus_video_image_settings_v1", "EVK"},
      {"byteplus_video_reference_settings_v1", "RV"},
      {"prompt_and_customer_image_settings", "I"},
      {"prompt_and_openai_image_settings_v3", "O"},
      {"prompt_source_and_mask", "M"},
      {"prompt_source_references_mask_optional_and_openai_image_settings_v2", "RSMOK"},
      {"prompt_start_end_and_video_settings", "EVK"},
      {"prompt_system_references_and_openai_text_settings", "R"},
      {"source_image_and_sam3_settings", "K"},
      {"source_references_and_3d_settings", "RS3"},
      {"source_video_and_upscale_settings", ""},
      {"a_shape_nobody_knows", ""},
  };
  // Each shape name doubles as its operation id, which lets a single document serve all the cases.
  // The reference limit of 4 is given to every operation, including those that allow no
  // references, and does not turn an R on.
  Json operations = Json::object();
  for (const Case& c : cases) operations[c.shape] = operation(c.shape, {{"maximum_reference_images", 4}});
  write(Json{{"schema_version", 1}, {"operations", operations}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    // The unknown shape has to answer no to all the questions without throwing, which its empty
    // string verifies.
    const Json id = identity(c.shape);
    std::string yes;
    if (bindings.managed_input_allows_references(id)) yes += 'R';
    if (bindings.managed_input_references_require_source(id)) yes += 'S';
    if (bindings.managed_input_allows_end_image(id)) yes += 'E';
    if (bindings.managed_input_allows_mask(id)) yes += 'M';
    if (bindings.managed_input_has_video_settings(id)) yes += 'V';
    if (bindings.managed_input_has_3d_settings(id)) yes += '3';
    if (bindings.managed_input_has_image_settings(id)) yes += 'I';
    if (bindings.managed_input_has_openai_image_settings(id)) yes += 'O';
    if (bindings.managed_input_requires_delivery_source(id)) yes += 'K';
    EXPECT_EQ(yes, c.yes);
  }
}

TEST_F(Bindings, APlanMustBelongToTheNodeAndModelItRunsOn) {
  write(Json{{"schema_version", 1}, {"operations", {{"op", operation("prompt_and_image_settings")}}}});
  // A plan names its operation with "id" and "schema_version", unlike the "operation_id" and
  // "operation_schema_version" that identity() builds for the managed input questions.
  const Json op{{"id", "op"}, {"schema_version", 2}};
  // These pointers own the definitions; the cases below hold raw pointers to them, so they must
  // live until the loop ends.
  const auto recraft = node("recraft_text_to_image");
  const auto expand = node("image_expand");
  const auto agent = node("agent", graph::PlanModelRule::PER_PROVIDER);
  // Builds the node's resolved parameters, whose values are core::Value and not Json.
  const auto params = [](std::initializer_list<std::pair<std::string, Value>> fields) {
    core::Mapping out;
    for (const auto& [key, value] : fields) out.set(key, value);
    return out;
  };
  struct Case {
    std::string label;
    Json plan;
    core::Mapping params;
    const graph::NodeDefinition* definition;
    bool accepted;
  };
  // Spelling is matched in both directions: "RecraftV3" finds the bound "recraft-v3", and
  // "recraft-V4" finds "recraftv4". An entry without a model matches only a node that has none.
  // For the agent node, managed_model outranks openai_model: "o9" is not bound, so acceptance
  // shows that "claude-x" was used. The last case has a bound name in managed_model, but a
  // MODEL_PARAMETER node looks only at "model", finds nothing and is refused.
  const std::vector<Case> cases = {
      {"alias in any case", plan("recraft_text_to_image", op), params({{"model", Value("RecraftV3")}}), recraft.get(),
       true},
      {"entry spelled as the alias", plan("recraft_text_to_image", op), params({{"model", Value("recraft-V4")}}),
       recraft.get(), true},
      {"unbound model", plan("recraft_text_to_image", op), params({{"model", Value("recraft-v2")}}), recraft.get(),
       false},
      {"model not text", plan("recraft_text_to_image", op), params({{"model", Value(std::int64_t{3})}}),
       recraft.get(), false},
      {"entry without a model", plan("image_expand", op), params({}), expand.get(), true},
      {"entry without a model, node with one", plan("image_expand", op), params({{"model", Value("x")}}),
       expand.get(), false},
      {"other node type", plan("image_expand", op), params({{"model", Value("recraft-v3")}}), recraft.get(), false},
      {"output type not allowed", plan("recraft_text_to_image", op, "video"), params({{"model", Value("recraft-v3")}}),
       recraft.get(), false},
      {"boolean version", plan("recraft_text_to_image", Json{{"id", "op"}, {"schema_version", true}}),
       params({{"model", Value("recraft-v3")}}), recraft.get(), false},
      {"unknown operation", plan("recraft_text_to_image", Json{{"id", "other"}, {"schema_version", 2}}),
       params({{"model", Value("recraft-v3")}}), recraft.get(), false},
      {"operation not a mapping", plan("recraft_text_to_image", Json("op")), params({{"model", Value("recraft-v3")}}),
       recraft.get(), false},
      {"OpenAI default", plan("agent", op), params({{"provider", Value("OpenAI")}}), agent.get(), true},
      {"provider's model", plan("agent", op),
       params({{"provider", Value("Anthropic")}, {"anthropic_model", Value("Claude-X")}}), agent.get(), true},
      {"managed model first", plan("agent", op),
       params({{"provider", Value("openai")}, {"managed_model", Value("claude-x")}, {"openai_model", Value("o9")}}),
       agent.get(), true},
      {"falls back to model", plan("agent", op), params({{"provider", Value("gemini")}, {"model", Value("claude-x")}}),
       agent.get(), true},
      {"a plain node ignores provider models", plan("recraft_text_to_image", op),
       params({{"provider", Value("openai")}, {"managed_model", Value("recraft-v3")}}), recraft.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A default Outcome stands for a call that did not throw. All refusals share one message, so
    // the label in the trace is what tells a failing case apart.
    const test::Outcome outcome =
        test::outcome_of([&] { bindings.validate_execution_operation_binding(c.plan, c.params, *c.definition); });
    if (c.accepted) {
      EXPECT_EQ(outcome, test::Outcome{});
    } else {
      EXPECT_EQ(outcome, (test::Outcome{
                             "ValueError",
                             "Canonical execution plan operation binding does not match the resolved graph parameters"}));
    }
  }
  // On success the call returns the operation's allowed output types, not just the one the plan
  // expects; here the list has the single entry "image".
  EXPECT_EQ(bindings.validate_execution_operation_binding(plan("image_expand", op), params({}), *expand),
            std::vector<std::string>{"image"});
}

}  // namespace
}  // namespace tessary::managed
