/*
 * Pins the contract of the parameter and port schemas of graph nodes: enum texts, connection
 * rules, construction checks, value validation and the public JSON. Most tests are tables whose
 * rows turn a small declaration into a schema through `build`, then compare a result or an error's
 * kind and exact message. The helpers `param` and `port` supply a valid base declaration, so a row
 * states only what it changes. Many error rows hold several faults at once, which fixes the order
 * of the checks as well as their wording. Typed field structs are tested beside the mappings,
 * because both routes must end in the same rules.
 */
#include "graph/node_schema.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fraction.hpp"
#include "support/test_support.hpp"

namespace tessary::graph {
namespace {

using test::Fields;
using test::map;
using test::Outcome;
using test::outcome_of;

// A parameter declaration: the three required fields followed by `extra`,
// where a later entry replaces an earlier one of the same name.
core::Mapping param(const std::string& kind, const Fields& extra = {}) {
  // The name chosen here shows up in expected results: validation messages read "Parameter
  // strength ...", and the public JSON rows contain it too. Renaming it means changing those
  // strings as well.
  Fields all = {{"name", "strength"}, {"label", "Strength"}, {"kind", kind}};
  all.insert(all.end(), extra.begin(), extra.end());
  return map(all);
}

// Port counterpart of `param`, with the name "image" and label "Image" whatever the type. A row
// that needs a required field to be absent has to call `map` directly, since this helper fills in
// all three.
core::Mapping port(const std::string& type, const Fields& extra = {}) {
  Fields all = {{"name", "image"}, {"port_type", type}, {"label", "Image"}};
  all.insert(all.end(), extra.begin(), extra.end());
  return map(all);
}

TEST(NodeSchemaEnums, TextsAndOrder) {
  // The order matters as well as the texts: the loop below matches this list by index against
  // `all_port_types()`, so a new port type must be inserted at the same position in both.
  const std::vector<std::string> expected = {
      "Any",  "Video",  "Image",      "Image / Video",    "Audio",     "Mask",    "Timeline", "Curve",   "LUT",
      "Text", "Number", "References", "Media Collection", "Keypoints", "Palette", "LoRA",     "3D Model"};
  const auto all = all_port_types();
  // A fatal assertion, because the loop indexes `expected` with the other list's size and would
  // read past its end if the lengths differed.
  ASSERT_EQ(all.size(), expected.size());
  // Checks both directions for each type, so a text that is written one way and parsed another
  // fails here.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(to_text(all[i]), expected[i]);
    EXPECT_EQ(port_type_from_text(expected[i]), all[i]);
  }
  // The loop above compares texts and round trips only. These two lines tie the ends of the list
  // to actual enumerators.
  EXPECT_EQ(all.front(), PortType::ANY);
  EXPECT_EQ(all.back(), PortType::MODEL_3D);
  // Lookup takes the exact display text. An enumerator's spelling or a different letter case gives
  // `nullopt` instead of an error, so the caller decides how to report it.
  EXPECT_EQ(port_type_from_text("MEDIA"), std::nullopt);
  EXPECT_EQ(port_type_from_text("image"), std::nullopt);

  for (auto [behavior, text] : {std::pair{Behavior::MAP, "map"}, std::pair{Behavior::EXPAND, "expand"},
                                std::pair{Behavior::REDUCE, "reduce"}}) {
    EXPECT_EQ(to_text(behavior), text);
    EXPECT_EQ(behavior_from_text(text), behavior);
  }
  EXPECT_EQ(behavior_from_text("Map"), std::nullopt);

  // These texts are the values a declaration's "kind" field accepts, and the same spelling comes
  // back in the public JSON.
  const std::vector<std::pair<ParamKind, std::string>> kinds = {
      {ParamKind::TEXT, "text"},       {ParamKind::NUMBER, "number"}, {ParamKind::INTEGER, "integer"},
      {ParamKind::BOOLEAN, "boolean"}, {ParamKind::SELECT, "select"}, {ParamKind::PATH, "path"},
      {ParamKind::JSON, "json"}};
  for (const auto& [kind, text] : kinds) {
    EXPECT_EQ(to_text(kind), text);
    EXPECT_EQ(param_kind_from_text(text), kind);
  }
  // "float" is refused because real numbers are declared as "number". The construction table
  // reuses this word as its unknown kind.
  EXPECT_EQ(param_kind_from_text("float"), std::nullopt);
}

// Compatibility has a direction, so the argument order matters. Image fits References and Image or
// Video fits MEDIA, but the reverse pairs are refused: a target that takes several kinds cannot
// promise a particular one as a source. ANY matches on either side, and equal types match.
TEST(NodeSchemaPorts, TypeCompatibility) {
  struct Case {
    PortType source, target;
    bool compatible;
  };
  // The refused rows also guard against over-general rules. Video does not reach References
  // although Image does, Audio does not count as MEDIA, and a media collection is not itself
  // MEDIA.
  const std::vector<Case> cases = {
      {PortType::IMAGE, PortType::REFERENCES, true}, {PortType::VIDEO, PortType::MEDIA, true},
      {PortType::IMAGE, PortType::MEDIA, true},      {PortType::MASK, PortType::ANY, true},
      {PortType::ANY, PortType::MASK, true},         {PortType::LORA, PortType::LORA, true},
      {PortType::MEDIA, PortType::MEDIA, true},      {PortType::REFERENCES, PortType::IMAGE, false},
      {PortType::MEDIA, PortType::VIDEO, false},     {PortType::MEDIA, PortType::IMAGE, false},
      {PortType::MASK, PortType::IMAGE, false},      {PortType::VIDEO, PortType::REFERENCES, false},
      {PortType::AUDIO, PortType::MEDIA, false},     {PortType::MEDIA_COLLECTION, PortType::MEDIA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.source)) + " -> " + std::string(to_text(c.target)));
    EXPECT_EQ(port_types_compatible(c.source, c.target), c.compatible);
  }
}

// Covers whether a source that carries a list can feed a target that takes one item. Only that
// combination can be refused in these rows; single into list, list into list and single into
// single all pass.
TEST(NodeSchemaPorts, ShapeCompatibility) {
  // Takes the flags by position to keep the table short. `many` is always given, so the default
  // that depends on the port type plays no part. A Video port made here must pass true, or its
  // constructor throws while the table is being built.
  auto make = [](PortType type, bool many, bool accepts_many = false, bool map_many = false, bool joins_text = false) {
    return PortSchema(PortFields{.name = "p",
                                 .port_type = type,
                                 .label = "P",
                                 .many = many,
                                 .accepts_many = accepts_many,
                                 .map_many = map_many,
                                 .joins_text = joins_text});
  };
  struct Case {
    const char* what;
    PortSchema source, target;
    bool compatible;
  };
  // Four things let a list into a single port here: both ends being Image, ANY at either end,
  // `accepts_many` or `map_many` on the target, or `joins_text` on a text source. The Image
  // exception is narrow: a Mask list into a single Mask fails, and so does an Image list into
  // single References, even though that type pair is compatible. A Video list into single MEDIA
  // fails in the same way, so passing the type test does not settle the shape test.
  const std::vector<Case> cases = {
      {"list image into single image", make(PortType::IMAGE, true), make(PortType::IMAGE, false), true},
      {"list mask into single mask", make(PortType::MASK, true), make(PortType::MASK, false), false},
      {"list mask into accepting mask", make(PortType::MASK, true), make(PortType::MASK, false, true), true},
      {"list mask into mapping mask", make(PortType::MASK, true), make(PortType::MASK, false, false, true), true},
      {"single into list", make(PortType::MASK, false), make(PortType::MASK, true), true},
      {"list into list", make(PortType::MASK, true), make(PortType::MASK, true), true},
      {"single into single", make(PortType::TEXT, false), make(PortType::TEXT, false), true},
      {"list into single any", make(PortType::MASK, true), make(PortType::ANY, false), true},
      {"list any into single", make(PortType::ANY, true), make(PortType::MASK, false), true},
      {"joined text into single text", make(PortType::TEXT, true, false, false, true), make(PortType::TEXT, false),
       true},
      {"plain text list into single text", make(PortType::TEXT, true), make(PortType::TEXT, false), false},
      {"list image into single references", make(PortType::IMAGE, true), make(PortType::REFERENCES, false), false},
      {"video into single media", make(PortType::VIDEO, true), make(PortType::MEDIA, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(port_shapes_compatible(c.source, c.target), c.compatible);
  }
}

// Where a row breaks several rules, the expected message belongs to the check that must run first.
// "capital name" also has an empty label and a bogus kind, yet the name error wins; "empty label"
// keeps the bogus kind and the label error wins. Reordering the checks changes what these rows
// report even if each check still works.
TEST(NodeSchemaParams, ConstructionChecksInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    core::Mapping fields;
    // `kind` is the error's class name as `outcome_of` reports it, not a parameter kind. Both
    // strings are compared exactly, so the wording of a message is part of the contract.
    std::string kind, message;
  };
  // Some rows look redundant but separate close cases. "choices as text" keeps "ab" from being
  // read as the two choices "a" and "b". "required with null default" is nullable, so null would
  // be a valid value; it fails because a default was declared at all. Flags must be real booleans,
  // so 1 and null are both refused. Bounds may mix integers and reals: minimum 2 against maximum
  // 1.5 is compared by value and rejected. A default goes through value validation, which is why
  // its messages carry the parameter's name.
  const std::vector<Case> cases = {
      {"capital name", map({{"name", "Strength"}, {"label", ""}, {"kind", "bogus"}}), "ValueError",
       "Parameter names must use lowercase identifier syntax"},
      {"name not text", param("number", {{"name", 5}}), "ValueError",
       "Parameter names must use lowercase identifier syntax"},
      {"empty label", map({{"name", "a"}, {"label", ""}, {"kind", "bogus"}}), "ValueError",
       "Parameter labels cannot be empty"},
      {"label not text", param("number", {{"label", core::Value()}}), "ValueError", "Parameter labels cannot be empty"},
      {"unknown kind", param("float", {{"required", 1}}), "TypeError", "Parameter kinds must be ParamKind values"},
      {"kind not text", param("number", {{"kind", 3}}), "TypeError", "Parameter kinds must be ParamKind values"},
      {"flag is an integer", param("number", {{"hidden", 1}}), "TypeError", "Parameter flags must be boolean"},
      {"flag is null", param("number", {{"overrideable", core::Value()}, {"choices", core::List{"a"}}}), "TypeError",
       "Parameter flags must be boolean"},
      {"choices as text", param("select", {{"choices", "ab"}}), "TypeError",
       "Parameter choices must be a list or a tuple"},
      {"select without choices", param("select"), "ValueError", "Select parameters require choices"},
      {"choices on text", param("text", {{"choices", core::List{"a"}}}), "ValueError",
       "Only select parameters can declare choices"},
      {"choice not JSON", param("select", {{"choices", core::List{"a", core::make_fraction(1, 2)}}}), "TypeError",
       "Object of type Fraction is not JSON serializable"},
      {"choice NaN", param("select", {{"choices", core::List{std::nan("")}}}), "ValueError",
       "Out of range float values are not JSON compliant"},
      {"undeclared disabled choice",
       param("select", {{"choices", core::List{"a"}}, {"disabled_choices", core::List{"b"}}}), "ValueError",
       "Disabled choices must be declared select choices"},
      {"disabled choice on text", param("text", {{"disabled_choices", core::Tuple{{"a"}}}}), "ValueError",
       "Disabled choices must be declared select choices"},
      {"help for unavailable not text", param("number", {{"unavailable_help", core::Value()}}), "TypeError",
       "Unavailable choice help must be text"},
      {"boolean bound", param("number", {{"minimum", true}}), "TypeError", "Parameter bounds must be finite numbers"},
      {"infinite bound", param("number", {{"maximum", inf}}), "TypeError", "Parameter bounds must be finite numbers"},
      {"text step", param("number", {{"step", "1"}}), "TypeError", "Parameter bounds must be finite numbers"},
      {"minimum above maximum", param("number", {{"minimum", 2}, {"maximum", 1.5}}), "ValueError",
       "Parameter minimum cannot exceed its maximum"},
      {"zero step", param("number", {{"step", 0}}), "ValueError", "Parameter steps must be positive"},
      {"negative step", param("integer", {{"step", -0.5}}), "ValueError", "Parameter steps must be positive"},
      {"slider on text", param("text", {{"slider_maximum", 10}}), "ValueError",
       "Only numeric parameters can declare a slider maximum"},
      {"slider below minimum", param("integer", {{"minimum", 5}, {"slider_maximum", 4.5}}), "ValueError",
       "Parameter slider maximum cannot be below its minimum"},
      {"required with default", param("text", {{"required", true}, {"default", "x"}}), "ValueError",
       "Required parameters cannot declare a default"},
      {"required with null default",
       param("text", {{"required", true}, {"nullable", true}, {"default", core::Value()}}), "ValueError",
       "Required parameters cannot declare a default"},
      {"default not among choices", param("select", {{"choices", core::List{"a", "b"}}, {"default", "c"}}),
       "ValueError", "Parameter strength has an invalid choice"},
      {"default of wrong kind", param("integer", {{"default", 2.0}}), "TypeError",
       "Parameter strength must be an integer"},
      {"null default not nullable", param("text", {{"default", core::Value()}}), "TypeError",
       "Parameter strength cannot be null"},
      {"default above maximum", param("number", {{"maximum", 1}, {"default", 2}}), "ValueError",
       "Parameter strength is above its maximum"},
      {"capital visibility dependency", param("number", {{"visible_when", "Mode"}}), "ValueError",
       "Parameter visibility dependencies must use lowercase identifier syntax"},
      {"visibility dependency not text", param("number", {{"visible_when", 1}}), "ValueError",
       "Parameter visibility dependencies must use lowercase identifier syntax"},
      {"visible value not JSON", param("number", {{"visible_value", core::Value(core::Path{"/x"})}}), "TypeError",
       "Object of type PosixPath is not JSON serializable"},
      {"help text not text", param("number", {{"help_text", 3}}), "TypeError", "Parameter help text must be text"},
      {"control not text", param("number", {{"control", false}}), "TypeError", "Parameter controls must be text"},
      {"accept not text", param("path", {{"accept", core::List{"image/*"}}}), "TypeError",
       "Parameter file filters must be text"},
      {"unknown field", param("number", {{"minimun", 1}}), "TypeError",
       "Parameter declarations have no field 'minimun'"},
      {"missing kind", map({{"name", "a"}, {"label", "A"}}), "TypeError",
       "Parameter declarations require the field 'kind'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The schema is discarded, since only the error counts. A row whose declaration is wrongly
    // accepted still fails, because its expected kind and message are not empty.
    const Outcome got = outcome_of([&] { ParamSchema::build(c.fields); });
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.message);
  }
}

// The near misses of the table above: declarations close to a refused one that must still build.
// They catch a check that has been made too strict.
TEST(NodeSchemaParams, AcceptedDeclarations) {
  // Equal bounds pass because only a minimum above the maximum is an error, and 3 equals 3.0
  // across number types. A slider maximum of -10 passes as there is no minimum to compare it with.
  // Null bounds count as not declared, so a text parameter may carry a null `slider_maximum`
  // although a real one is refused.
  const std::vector<std::pair<const char*, core::Mapping>> cases = {
      {"bounds of mixed kinds", param("number", {{"minimum", 0}, {"maximum", 1.0}, {"step", 0.1}})},
      {"equal bounds", param("integer", {{"minimum", 3}, {"maximum", 3.0}})},
      {"slider without minimum", param("integer", {{"slider_maximum", -10}})},
      {"null bounds are absent", param("text", {{"minimum", core::Value()}, {"slider_maximum", core::Value()}})},
      {"disabled choices from a tuple",
       param("select", {{"choices", core::Tuple{{"a", "b"}}}, {"disabled_choices", core::List{"b"}}})},
      {"nullable null default", param("text", {{"nullable", true}, {"default", core::Value()}})},
      {"packaged control name", param("text", {{"control", "scribble"}})},
      {"json default", param("json", {{"default", core::Mapping{{{"k", core::List{1, "x"}}}}}})},
  };
  for (const auto& [what, fields] : cases) {
    SCOPED_TRACE(what);
    EXPECT_NO_THROW(ParamSchema::build(fields));
  }
}

// A schema can come from a plain mapping, a frozen one or a `ParamFields` struct. Each route has
// to apply the same checks with the same messages and give equal schemas for equal input.
TEST(NodeSchemaParams, TypedAndFrozenBuildersShareTheChecks) {
  const Outcome typed = outcome_of([] {
    ParamSchema(ParamFields{
        .name = "mode", .label = "Mode", .kind = ParamKind::SELECT, .default_value = "c", .choices = {"a", "b"}});
  });
  EXPECT_EQ(typed.kind, "ValueError");
  EXPECT_EQ(typed.message, "Parameter mode has an invalid choice");

  // Leaves `kind` out and so relies on the default in `ParamFields`. Setting `visible_when` to an
  // empty text counts as declaring a dependency, so the identifier rule applies to it.
  const Outcome visibility =
      outcome_of([] { ParamSchema(ParamFields{.name = "a", .label = "A", .visible_when = ""}); });
  EXPECT_EQ(visibility.message, "Parameter visibility dependencies must use lowercase identifier syntax");

  const core::FrozenDict frozen(param("select", {{"choices", core::List{"a", "b"}}, {"default", "b"}}));
  const ParamSchema from_frozen = ParamSchema::build(frozen);
  // Repeats the name and label that `param` fills in; the equality below would fail with any
  // others.
  const ParamSchema typed_ok(ParamFields{
      .name = "strength", .label = "Strength", .kind = ParamKind::SELECT, .default_value = "b", .choices = {"a", "b"}});
  EXPECT_EQ(from_frozen, typed_ok);
  // Compares the serialized form too, so a difference that `==` does not look at would still show
  // up.
  EXPECT_EQ(core::to_compact_json(from_frozen.to_public_dict()), core::to_compact_json(typed_ok.to_public_dict()));

  // A copy shares the checked fields; a changed copy goes through the checks again.
  ParamFields changed = typed_ok.fields();
  changed.default_value = "z";
  // The braces are needed. `ParamSchema(changed);` as a statement would declare a new variable
  // called `changed` instead of building a schema from the existing one.
  EXPECT_THROW(ParamSchema{changed}, ValueError);
}

// Covers values checked against a finished schema, as opposed to faults in the declaration itself.
// Types are matched strictly and nothing is coerced, so a caller has to convert input before
// validating it.
TEST(NodeSchemaParams, ValidateMessages) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    core::Mapping fields;
    core::Value value;
    std::string kind, message;  // kind "" means accepted
  };
  // Booleans are not numbers here, and 2.0 is not an integer even though its value is whole; a
  // number parameter does take the integer 2. `required` refuses an empty value for paths but not
  // for text. A select value must be text before it can match, so 1 is refused even when 1 is
  // among the choices. Bounds are inclusive and may be fractional for integers: 0 passes a minimum
  // of -0.5 and fails one of 0.5. Slider maximum and step do not limit values: 13 passes with a
  // slider maximum of 10 and a step of 4.
  const std::vector<Case> cases = {
      {"null refused", param("text"), core::Value(), "TypeError", "Parameter strength cannot be null"},
      {"null accepted when nullable", param("integer", {{"nullable", true}, {"minimum", 1}}), core::Value(), "", ""},
      {"text refuses number", param("text"), 1, "TypeError", "Parameter strength must be text"},
      {"path refuses list", param("path"), core::List{}, "TypeError", "Parameter strength must be text"},
      {"required path refuses empty", param("path", {{"required", true}}), "", "ValueError",
       "Parameter strength path cannot be empty"},
      {"optional path accepts empty", param("path"), "", "", ""},
      {"required text accepts empty", param("text", {{"required", true}}), "", "", ""},
      {"integer refuses true", param("integer"), true, "TypeError", "Parameter strength must be an integer"},
      {"integer refuses 2.0", param("integer"), 2.0, "TypeError", "Parameter strength must be an integer"},
      {"integer accepts 2", param("integer"), 2, "", ""},
      {"number refuses true", param("number"), true, "TypeError", "Parameter strength must be a finite number"},
      {"number refuses NaN", param("number"), nan, "TypeError", "Parameter strength must be a finite number"},
      {"number refuses infinity", param("number"), -inf, "TypeError", "Parameter strength must be a finite number"},
      {"number refuses text", param("number"), "2", "TypeError", "Parameter strength must be a finite number"},
      {"number accepts integer", param("number"), 2, "", ""},
      {"boolean refuses 1", param("boolean"), 1, "TypeError", "Parameter strength must be boolean"},
      {"boolean accepts false", param("boolean"), false, "", ""},
      {"json refuses fraction", param("json"), core::List{core::make_fraction(1, 3)}, "TypeError",
       "Object of type Fraction is not JSON serializable"},
      {"json refuses infinity", param("json"), core::Mapping{{{"x", inf}}}, "ValueError",
       "Out of range float values are not JSON compliant"},
      {"json accepts nested data", param("json"), core::Mapping{{{"x", core::Tuple{{1, "a", core::Value()}}}}}, "", ""},
      {"select refuses unknown", param("select", {{"choices", core::List{"a", 1}}}), "b", "ValueError",
       "Parameter strength has an invalid choice"},
      {"select refuses non-text choice", param("select", {{"choices", core::List{"a", 1}}}), 1, "TypeError",
       "Parameter strength must be text"},
      {"disabled choice still valid",
       param("select", {{"choices", core::List{"a", "b"}}, {"disabled_choices", core::List{"b"}}}), "b", "", ""},
      {"maximum inclusive", param("number", {{"minimum", 0}, {"maximum", 1}}), 1, "", ""},
      {"just above maximum", param("number", {{"minimum", 0}, {"maximum", 1}}), 1.0000001, "ValueError",
       "Parameter strength is above its maximum"},
      {"minimum inclusive", param("integer", {{"minimum", -0.5}}), 0, "", ""},
      {"below minimum", param("integer", {{"minimum", 0.5}}), 0, "ValueError",
       "Parameter strength is below its minimum"},
      {"slider and step not enforced", param("integer", {{"slider_maximum", 10}, {"step", 4}}), 13, "", ""},
      {"text ignores bounds", param("text"), "anything", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built outside `outcome_of`, so an error in the row's own declaration fails the test as an
    // unexpected exception and cannot be mistaken for the result of `validate`.
    const ParamSchema schema = ParamSchema::build(c.fields);
    const Outcome got = outcome_of([&] {
      // `validate` hands back a reference to its argument, so the argument must outlive any use of
      // the result. When it throws, the address check is skipped and only the kind and message
      // below are compared.
      const core::Value& returned = schema.validate(c.value);
      EXPECT_EQ(&returned, &c.value);  // the same value, never converted
    });
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.message);
  }
}

// The inspector control is derived from the kind unless the declaration names one. `multiline`
// turns text into "textarea" but leaves a path as "path", and both numeric kinds share "number".
TEST(NodeSchemaParams, InspectorControl) {
  // The last row sets both `multiline` and `control`, and the named control wins over "textarea".
  const std::vector<std::pair<core::Mapping, std::string>> cases = {
      {param("text"), "text"},
      {param("text", {{"multiline", true}}), "textarea"},
      {param("path", {{"multiline", true}}), "path"},
      {param("boolean"), "toggle"},
      {param("select", {{"choices", core::List{"a"}}}), "select"},
      {param("json"), "json"},
      {param("number"), "number"},
      {param("integer"), "number"},
      {param("number", {{"control", "slider"}}), "slider"},
      {param("text", {{"multiline", true}, {"control", "system_font"}}), "system_font"},
  };
  for (const auto& [fields, control] : cases) {
    SCOPED_TRACE(control);
    EXPECT_EQ(ParamSchema::build(fields).inspector_control(), control);
  }
}

// Compares whole JSON strings, so key order, the omission of undeclared optional keys and the
// spelling of numbers are all pinned. Any new public key has to be added to these expectations at
// its exact position.
TEST(NodeSchemaParams, PublicJson) {
  // The number row declares its fields roughly backwards to show that output follows the schema's
  // order, not the declaration's. Its maximum stays 4.0 while its minimum stays 0, so number types
  // survive. `visible_when` without a value is published with `visible_value` true, whereas the
  // path row's `visible_value` is dropped because it names no dependency. A default of null is
  // written out, while an undeclared default leaves no key. Inside the json default, the keys
  // given as b, a come out as a, b.
  const std::vector<std::pair<core::Mapping, std::string>> cases = {
      {param("text"), R"({"name":"strength","label":"Strength","kind":"text","required":false,"nullable":false,)"
                      R"("control":"text","advanced":false,"secret":false,"hidden":false,"multiline":false,)"
                      R"("overrideable":true})"},
      {param("text", {{"nullable", true}, {"default", core::Value()}, {"help_text", ""}}),
       R"({"name":"strength","label":"Strength","kind":"text","required":false,"nullable":true,)"
       R"("control":"text","advanced":false,"secret":false,"hidden":false,"multiline":false,)"
       R"("overrideable":true,"default":null})"},
      {param("number", {{"visible_value", 3},
                        {"visible_when", "mode"},
                        {"step", 0.05},
                        {"slider_maximum", 2},
                        {"maximum", 4.0},
                        {"minimum", 0},
                        {"default", 1},
                        {"help_text", "How strong"},
                        {"advanced", true},
                        {"control", "slider"}}),
       R"({"name":"strength","label":"Strength","kind":"number","required":false,"nullable":false,)"
       R"("control":"slider","advanced":true,"secret":false,"hidden":false,"multiline":false,)"
       R"("overrideable":true,"default":1,"minimum":0,"maximum":4.0,"slider_maximum":2,"step":0.05,)"
       R"("help":"How strong","visible_when":"mode","visible_value":3})"},
      {param("select", {{"choices", core::Tuple{{"fast", "best"}}},
                        {"disabled_choices", core::List{"best"}},
                        {"unavailable_help", "Needs a key"},
                        {"default", "fast"},
                        {"visible_when", "enabled"}}),
       R"({"name":"strength","label":"Strength","kind":"select","required":false,"nullable":false,)"
       R"("control":"select","advanced":false,"secret":false,"hidden":false,"multiline":false,)"
       R"("overrideable":true,"default":"fast","choices":["fast","best"],"disabled_choices":["best"],)"
       R"("unavailable_help":"Needs a key","visible_when":"enabled","visible_value":true})"},
      {param("path", {{"required", true},
                      {"accept", "image/*"},
                      {"secret", true},
                      {"overrideable", false},
                      {"visible_value", core::List{"a", "b"}}}),
       R"({"name":"strength","label":"Strength","kind":"path","required":true,"nullable":false,)"
       R"("control":"path","advanced":false,"secret":true,"hidden":false,"multiline":false,)"
       R"("overrideable":false,"accept":"image/*"})"},
      {param("json", {{"default", core::FrozenDict(core::Mapping{{{"b", core::List{1}}, {"a", "x"}}})}}),
       R"({"name":"strength","label":"Strength","kind":"json","required":false,"nullable":false,)"
       R"("control":"json","advanced":false,"secret":false,"hidden":false,"multiline":false,)"
       R"("overrideable":true,"default":{"a":"x","b":[1]}})"},
  };
  for (const auto& [fields, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(core::to_compact_json(ParamSchema::build(fields).to_public_dict()), expected);
  }
}

// Both schemas accept null as a value, so only the stored default tells them apart. Code that
// reads a default must test `has_default()` first, as treating null as absent would lose this
// difference.
TEST(NodeSchemaParams, MissingDefaultIsNotNullDefault) {
  const ParamSchema none = ParamSchema::build(param("text", {{"nullable", true}}));
  const ParamSchema null_default = ParamSchema::build(param("text", {{"nullable", true}, {"default", core::Value()}}));
  EXPECT_FALSE(none.has_default());
  EXPECT_EQ(none.default_value(), MISSING);
  EXPECT_TRUE(null_default.has_default());
  EXPECT_TRUE(null_default.default_value()->is_null());
  // The default takes part in equality, including whether one was declared.
  EXPECT_FALSE(none == null_default);
}

// Rows again pair one fault with another that is checked later, forming a chain through the port
// rules: name, type, label, the flags one by one, then the rules that combine flags. A new check
// needs a place in this chain and a row that proves it.
TEST(NodeSchemaPortsBuild, ConstructionChecksInOrder) {
  struct Case {
    const char* what;
    core::Mapping fields;
    std::string kind, message;
  };
  // "many not boolean" uses a Video port with 1, so the type error must come before the rule that
  // Video carries a list. The single Video row then shows that rule beating a bad
  // `accepts_collection`. Integers are refused as flags even when they are 0. `joins_text` is the
  // odd one out: a value of 1 on a Text port gives the same ValueError as true on an Image port,
  // not a TypeError. The unknown field "type" is the key used in public JSON; declarations must
  // say "port_type".
  const std::vector<Case> cases = {
      {"capital name", port("Bogus", {{"name", "Image"}, {"label", ""}}), "ValueError",
       "Port names must use lowercase identifier syntax"},
      {"handle as name", port("Image", {{"name", "tiles::1"}}), "ValueError",
       "Port names must use lowercase identifier syntax"},
      {"unknown type", port("image", {{"label", ""}}), "TypeError", "Port types must be PortType values"},
      {"type not text", port("Image", {{"port_type", core::Value()}}), "TypeError",
       "Port types must be PortType values"},
      {"empty label", port("Image", {{"label", ""}, {"required", 1}}), "ValueError", "Port labels cannot be empty"},
      {"required not boolean", port("Image", {{"required", 1}, {"accepts_many", 1}}), "TypeError",
       "Port required state must be boolean"},
      {"accepts_many not boolean", port("Image", {{"accepts_many", "yes"}, {"collect_many", 1}}), "TypeError",
       "Port flexible list state must be boolean"},
      {"collect_many not boolean", port("Image", {{"collect_many", 0}, {"map_many", 0}}), "TypeError",
       "Port collection state must be boolean"},
      {"map_many not boolean", port("Image", {{"map_many", 0}, {"many", 1}}), "TypeError",
       "Port mapping state must be boolean"},
      {"many not boolean", port("Video", {{"many", 1}}), "TypeError", "Port list state must be boolean"},
      {"single video", port("Video", {{"many", false}, {"accepts_collection", 1}}), "ValueError",
       "Every Video port must carry a list"},
      {"accepts_collection not boolean", port("Image", {{"accepts_collection", 1}}), "TypeError",
       "Port collection-input state must be boolean"},
      {"collect without accepting many", port("Image", {{"collect_many", true}, {"accepts_collection", true}}),
       "ValueError", "Collection ports must accept list-shaped inputs"},
      {"collection on single port", port("Image", {{"accepts_collection", true}, {"joins_text", 1}}), "ValueError",
       "Only a list-shaped port can accept a whole collection"},
      {"joined text on image", port("Image", {{"joins_text", true}}), "ValueError",
       "Only Text ports can offer joined text"},
      {"joins_text not boolean", port("Text", {{"joins_text", 1}}), "ValueError",
       "Only Text ports can offer joined text"},
      {"unknown field", port("Image", {{"type", "Image"}}), "TypeError", "Port declarations have no field 'type'"},
      {"missing label", map({{"name", "a"}, {"port_type", "Any"}}), "TypeError",
       "Port declarations require the field 'label'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome got = outcome_of([&] { PortSchema::build(c.fields); });
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.message);
  }

  // The typed route refuses an explicit false for Video as well. Leaving `many` unset is different
  // and gives a list port, as the next test shows.
  const Outcome typed = outcome_of(
      [] { PortSchema(PortFields{.name = "clip", .port_type = PortType::VIDEO, .label = "Clip", .many = false}); });
  EXPECT_EQ(typed.message, "Every Video port must carry a list");
}

// A port's `many` may be left undeclared and is then settled from its type: true for Video, false
// for the other types tried here. The public JSON shows the settled value, so readers need not
// know the rule.
TEST(NodeSchemaPortsBuild, PublicJsonAndEffectiveMany) {
  // A null `many` counts as undeclared, so the "Image / Video" port comes out false. The dotted
  // name shows that later segments may hold capitals, digits and hyphens, although a plain "Image"
  // is refused as a name. `joins_text` is written only when true, unlike the other flags, which
  // appear even when false.
  const std::vector<std::pair<core::Mapping, std::string>> cases = {
      {port("Video", {{"name", "clip"}, {"label", "Clip"}}),
       R"({"name":"clip","type":"Video","label":"Clip","required":true,"many":true,)"
       R"("accepts_many":false,"collect_many":false,"map_many":false,"accepts_collection":false})"},
      {port("Image / Video", {{"required", false}, {"many", core::Value()}}),
       R"({"name":"image","type":"Image / Video","label":"Image","required":false,"many":false,)"
       R"("accepts_many":false,"collect_many":false,"map_many":false,"accepts_collection":false})"},
      {port("Image", {{"name", "storyboard.Group-1.frame_2.image"},
                      {"many", true},
                      {"accepts_many", true},
                      {"collect_many", true},
                      {"accepts_collection", true}}),
       R"({"name":"storyboard.Group-1.frame_2.image","type":"Image","label":"Image","required":true,)"
       R"("many":true,"accepts_many":true,"collect_many":true,"map_many":false,"accepts_collection":true})"},
      {port("Text", {{"many", true}, {"joins_text", true}, {"map_many", true}}),
       R"({"name":"image","type":"Text","label":"Image","required":true,"many":true,)"
       R"("accepts_many":false,"collect_many":false,"map_many":true,"accepts_collection":false,)"
       R"("joins_text":true})"},
  };
  for (const auto& [fields, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(core::to_compact_json(PortSchema::build(fields).to_public_dict()), expected);
  }

  const PortSchema video(PortFields{.name = "clip", .port_type = PortType::VIDEO, .label = "Clip"});
  EXPECT_TRUE(video.many());
  // The settled value is stored back into the fields, so a copy taken through `fields()` holds an
  // explicit true and no longer an unset `many`. Changing such a copy to another port type would
  // therefore keep it a list.
  EXPECT_EQ(video.fields().many, std::optional<bool>(true));
  EXPECT_FALSE(PortSchema(PortFields{.name = "m", .port_type = PortType::MASK, .label = "M"}).many());
}

}  // namespace
}  // namespace tessary::graph
