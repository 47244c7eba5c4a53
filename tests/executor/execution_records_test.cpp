/*
 * Checks the records an execution produces and the small rules around them: amounts as text,
 * values as public JSON, events, port outputs, results, estimates and the executor's errors.
 * Values are converted by public_data, and events apply the same rules when they are created, so
 * data that cannot be published is refused before an event exists. Most tests are tables whose
 * expected side is JSON text, compared as parsed data, so key order counts only where to_json
 * itself is tested. Failures are compared through outcome_of as a pair of error kind and message.
 */
#include "executor/execution_records.hpp"

#include <cmath>
#include <limits>

#include "core/fraction.hpp"
#include "executor/executor_errors.hpp"
#include "image_io/image_result.hpp"
#include "media/clip.hpp"
#include "support/executor_test_support.hpp"

namespace tessary::executor {
namespace {

using namespace testing;

// The result always has six decimals, and an exact half goes to the even neighbour. 0.1234565 lies
// midway between 0.123456 and 0.123457 and goes down to the even 6; 0.1234575 goes up to 8 for the
// same reason.
TEST(Money, RoundsToSixDecimalsWithTiesToEven) {
  const struct {
    const char* amount;
    const char* text;
  } cases[] = {
      {"5", "5.000000"},
      {"0.0000005", "0.000000"},
      {"0.0000015", "0.000002"},
      {"0.1234565", "0.123456"},
      {"0.1234575", "0.123458"},
      {"1e-7", "0.000000"},
      {"12345678.9", "12345678.900000"},
  };
  // The amounts are parsed from text as decimals. A binary floating-point number could not hold
  // 0.1234565 exactly, so there would be no true tie to round.
  for (const auto& c : cases) EXPECT_EQ(money(core::Decimal::parse(c.amount)), c.text) << c.amount;
}

// The whole text has to match, so a letter before or after an otherwise valid reference is enough
// to refuse it.
TEST(TileReference, MatchesCapitalTAndThreeOrMoreDigits) {
  const struct {
    const char* text;
    bool matches;
  } cases[] = {{"T001", true},   {"T1234", true},  {"T01", false}, {"t001", false},
               {"T001a", false}, {"XT001", false}, {"", false},    {"T", false}};
  for (const auto& c : cases) EXPECT_EQ(is_tile_reference(c.text), c.matches) << c.text;
}

TEST(UnknownValue, EqualsOnlyItself) {
  EXPECT_TRUE(is_unknown(unknown_value()));
  EXPECT_EQ(unknown_value(), unknown_value());
  // These are the values most easily mistaken for a missing one: the empty value, zero, empty
  // text, and a record of another type without fields. The unknown value has to stay distinct from
  // each of them.
  for (const Value& real : {Value(), Value(0), Value(""), Value(core::Record{"other", {}}), image_value("x")}) {
    EXPECT_FALSE(unknown_value() == real);
    EXPECT_FALSE(is_unknown(real));
  }
}

// Paths become text, tuples become arrays, and frozen mappings become plain objects. Fractions and
// images have no JSON counterpart and are published as strings.
TEST(PublicData, ConvertsKindsAndRefusesNonFiniteNumbers) {
  Mapping data;
  data.set("text", Value("t"));
  data.set("path", Value(core::Path{"/a/b.png"}));
  data.set("tuple", Value(core::Tuple{{Value(1), Value(2.5)}}));
  data.set("frozen", Value(frozen(R"({"k": [true, null]})")));
  EXPECT_EQ(public_data(Value(data)),
            json(R"({"text": "t", "path": "/a/b.png", "tuple": [1, 2.5], "frozen": {"k": [true, null]}})"));
  EXPECT_TRUE(public_data(core::make_fraction(1, 3)).is_string());
  EXPECT_TRUE(public_data(image_value("x")).is_string());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The infinity sits two lists deep, which shows that the check descends into nested values, and
  // the message is the same at each depth.
  for (const Value& bad :
       {Value(nan), Value(core::List{Value(1), Value(core::List{Value(-std::numeric_limits<double>::infinity())})})}) {
    EXPECT_EQ(outcome_of([&] { public_data(bad); }), (Outcome{"ValueError", "Public numbers must be finite"}));
  }
}

// The kind is checked by all three factories, and the data is checked at creation, so an event
// that exists can also be published.
TEST(ExecutionEvent, RefusesEmptyKindsAndUnpublishableData) {
  const EventItem item{.node_id = "n", .index = 0, .count = 1};
  EXPECT_EQ(outcome_of([] { ExecutionEvent::for_graph(""); }),
            (Outcome{"ValueError", "Execution event kinds cannot be empty"}));
  EXPECT_EQ(outcome_of([] { ExecutionEvent::for_node("", "n"); }),
            (Outcome{"ValueError", "Execution event kinds cannot be empty"}));
  EXPECT_EQ(outcome_of([&] { ExecutionEvent::for_item("", item); }),
            (Outcome{"ValueError", "Execution event kinds cannot be empty"}));
  Mapping nested;
  // The NaN follows a valid number inside a list under a key, so looking only at the top level or
  // the first element would miss it.
  nested.set("values", Value(core::List{Value(1.0), Value(std::numeric_limits<double>::quiet_NaN())}));
  EXPECT_EQ(outcome_of([&] { ExecutionEvent::for_graph("log", nested); }),
            (Outcome{"ValueError", "Public numbers must be finite"}));
  EXPECT_EQ(outcome_of([&] { ExecutionEvent::for_item("log", item, nested); }),
            (Outcome{"ValueError", "Public numbers must be finite"}));
}

// The expected outcome is not written down but taken from public_data itself. Creation and
// publication therefore have to change together: if one became stricter or worded an error
// differently, this test would fail.
TEST(ExecutionEvent, RefusesExactlyTheDataThePublicFormRefuses) {
  Value deep = Value(1);
  // Because of <=, the loop runs MAX_VALUE_DEPTH + 1 times, so the number ends up inside one list
  // more than the limit.
  for (std::size_t i = 0; i <= core::MAX_VALUE_DEPTH; ++i) deep = Value(core::List{deep});
  // The byte 0xff never occurs in valid UTF-8, so it makes a text that JSON cannot carry. It is
  // tried inside a record and outside one because a record need not be converted the same way as
  // plain text.
  const std::vector<std::pair<const char*, Value>> cases = {
      {"plain", Value(core::List{Value(1.5), Value("text"), Value(core::Path{"/a/b.png"})})},
      {"nested too deeply", deep},
      {"non-finite inside a record",
       Value(core::Record{"x.Box", {{"width", Value(std::numeric_limits<double>::infinity())}}})},
      {"text that is not UTF-8 inside a record", Value(core::Record{"x.Box", {{"name", Value(std::string("\xff"))}}})},
      {"text that is not UTF-8 elsewhere", Value(std::string("\xff"))},
      {"a frozen mapping", Value(frozen(R"({"a": [1, 2.5]})"))},
  };
  for (const auto& [name, value] : cases) {
    Mapping data;
    data.set("value", value);
    EXPECT_EQ(outcome_of([&] { ExecutionEvent::for_graph("log", data); }), outcome_of([&] { public_data(value); }))
        << name;
  }
}

TEST(ItemHash, ReadsAsItsTextAndSharesItAmongCopies) {
  const ItemHash hash(std::string(64, 'a'));
  const ItemHash copy = hash;
  // Comparing addresses proves that a copy refers to the same string and does not duplicate its 64
  // characters. Equality, tested below, is by content and also holds between hashes that share
  // nothing.
  EXPECT_EQ(&copy.str(), &hash.str());
  EXPECT_EQ(copy, hash);
  EXPECT_EQ(hash, std::string(64, 'a'));
  EXPECT_EQ(hash, std::string_view(std::string(64, 'a')));
  EXPECT_FALSE(hash == std::string(64, 'b'));
  EXPECT_EQ(ItemHash(std::string(64, 'a')), hash);  // equal texts, separate copies
  EXPECT_TRUE(ItemHash().empty());
  // A default hash and one made from empty text are equal, so callers need only one test for "no
  // hash".
  EXPECT_EQ(ItemHash(), ItemHash(""));
  EXPECT_EQ(ItemHash().str(), "");
  // Passing through the implicit conversion here keeps hashes usable wherever a plain string is
  // expected.
  const std::string& text = hash;
  EXPECT_EQ(text, std::string(64, 'a'));
}

// Fields outside an event's scope are published as null and never left out: a graph event has no
// node, a node event no item. A missing message is empty text instead, missing data is an empty
// object, and an item without a key gets null.
TEST(ExecutionEvent, EachFactoryFillsTheFieldsOfItsScope) {
  Mapping data;
  data.set("a", Value(1));
  const struct {
    ExecutionEvent event;
    const char* published;
  } cases[] = {
      {ExecutionEvent::for_graph("progress", data),
       R"({"kind": "progress", "node_id": null, "item_index": null, "item_count": null, "item_key": null,
           "message": "", "data": {"a": 1}})"},
      {ExecutionEvent::for_node("node_completed", "n1", data, "Reused cached output"),
       R"({"kind": "node_completed", "node_id": "n1", "item_index": null, "item_count": null, "item_key": null,
           "message": "Reused cached output", "data": {"a": 1}})"},
      {ExecutionEvent::for_item("item_failed", EventItem{.node_id = "n2", .index = 1, .count = 3, .key = "a.png"}, data,
                                "cannot"),
       R"({"kind": "item_failed", "node_id": "n2", "item_index": 1, "item_count": 3, "item_key": "a.png",
           "message": "cannot", "data": {"a": 1}})"},
      {ExecutionEvent::for_item("item_started", EventItem{.node_id = "n3", .index = 0, .count = 1}),
       R"({"kind": "item_started", "node_id": "n3", "item_index": 0, "item_count": 1, "item_key": null,
           "message": "", "data": {}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.to_public_dict(), json(c.published)) << c.published;
}

// job_data puts the data keys beside the event's own fields, so a clash would overwrite one of
// them. Here item_count 3 becomes data_item_count while the event's own item_count stays null. The
// key kind is prefixed too, although job_data has no kind of its own, and status passes unchanged.
TEST(ExecutionEvent, JobDataPrefixesDataKeysThatClashWithEventFields) {
  Mapping data;
  data.set("status", Value("done"));
  data.set("item_count", Value(3));
  data.set("kind", Value("x"));
  data.set("message", Value("m"));
  const ExecutionEvent event = ExecutionEvent::for_node("node_completed", "n1", data);
  EXPECT_EQ(event.job_data(), json(R"({"node_id": "n1", "item_index": null, "item_count": null, "item_key": null,
      "message": "", "status": "done", "data_item_count": 3, "data_kind": "x", "data_message": "m"})"));
  // The public form keeps data in an object of its own, where nothing can clash, so the keys stay
  // as they were given.
  EXPECT_EQ(event.to_public_dict(),
            json(R"({"kind": "node_completed", "node_id": "n1", "item_index": null, "item_count": null,
      "item_key": null, "message": "", "data": {"status": "done", "item_count": 3, "kind": "x", "message": "m"}})"));
}

TEST(PortValues, RefusesMismatchedLengthsAndPublishesAtMost24Summaries) {
  // One value, no hash and one cached flag: the three lists describe the same items by position,
  // so their lengths must agree.
  EXPECT_EQ(outcome_of([] { PortValues({Value(1)}, {}, {false}); }),
            (Outcome{"ValueError", "Port value state lengths must match"}));
  std::vector<Value> values;
  std::vector<std::string> hashes;
  std::vector<bool> cached;
  for (int i = 0; i < 30; ++i) {
    values.emplace_back(i);
    hashes.push_back(digest_of('c'));
    // True for 0, 3, 6 and so on up to 27, which makes ten cached items among the thirty.
    cached.push_back(i % 3 == 0);
  }
  const Json published = PortValues(values, hashes, cached).to_public_dict();
  EXPECT_EQ(published["count"], 30);
  EXPECT_EQ(published["cached_items"], 10);
  EXPECT_EQ(published["hashes"].size(), 30u);
  // Only the summaries are limited. Count and hashes still cover all thirty items, so readers must
  // not take the number of summaries for the number of items; the last one shown is number 23.
  EXPECT_EQ(published["items"].size(), 24u);
  EXPECT_EQ(published["items"][23], json(R"({"kind": "value", "value": 23})"));
}

TEST(ItemSummary, DescribesEachValueShape) {
  image_io::ReferenceCollection references;
  references.items = {image_io::ImageResult::from_value(image_value("a")),
                      image_io::ImageResult::from_value(image_value("b"))};
  // The file path and digest given here do not show up in the expected summary, and the empty name
  // is published as it is.
  image_io::Model3DResult model{"/m/a.glb", digest_of('e'), "", "fal", "trellis", "glb", 1024};
  const struct {
    Value value;
    const char* summary;
  } cases[] = {
      {references.to_value(), R"({"kind": "references", "count": 2})"},
      {test_clip().to_value(), R"({"kind": "video", "name": "clip one", "duration_seconds": 3.0, "width": 640,
           "height": 360, "metadata": {"input": {"original_path": "/x/raw.mov"}}})"},
      {model.to_value(), R"({"kind": "model_3d", "name": "", "provider": "fal", "model": "trellis",
           "format": "glb", "byte_size": 1024})"},
      {image_value("photo.png"), R"({"kind": "image", "name": "photo.png", "width": 4, "height": 3})"},
      {Value(core::Path{"/out/file.edl"}), R"({"kind": "file", "name": "file.edl"})"},
      {Value("text"), R"({"kind": "value", "value": "text"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_summary(c.value), json(c.summary)) << c.summary;
}

// One finished node with one output. The details are chosen for the tests below: an id with a
// non-ASCII letter, an amount that is an exact tie in rounding, and a cache key that must not be
// published.
ExecutionResult sample_result() {
  NodeExecutionResult node;
  node.node_id = "bild-ü";
  node.node_type = "image_source";
  node.status = NodeStatus::done;
  node.item_count = 1;
  node.outputs = {{"image", PortValues({Value("v")}, {digest_of('a')}, {false})}};
  node.cache_keys = {digest_of('f')};
  ExecutionResult result;
  result.graph_id = "g";
  result.status = RunStatus::done;
  result.order = {"bild-ü"};
  result.nodes = {node};
  result.spend_usd = core::Decimal::parse("0.1234565");
  return result;
}

TEST(ExecutionResult, JsonSortsKeysAndKeepsNonAscii) {
  const std::string text = sample_result().to_json();
  // Position 0 means the text starts with exactly this, which fixes the sorted keys, the lack of
  // spaces and the unescaped ü. The digest form of diagnostic reports differs here: it escapes
  // such letters.
  EXPECT_EQ(text.find(R"({"cached_items":0,"failures":[],"graph_id":"g","nodes":{"bild-ü":{"cached_items":0,)"), 0u)
      << text;
  // 0.1234565 is rounded to the even digit, as money does it.
  EXPECT_NE(text.find(R"("spend_usd":"0.123456")"), std::string::npos);
  // Cache keys are set on the sample node but stay internal.
  EXPECT_EQ(text.find("cache_keys"), std::string::npos);
}

// The texts are what readers of a result see, so renaming one breaks them. The table is kept by
// hand: a new status is covered only once it has a row.
TEST(ExecutionResult, StatusesArePublishedAsTheirTexts) {
  const std::pair<NodeStatus, const char*> node_statuses[] = {
      {NodeStatus::done, "done"},         {NodeStatus::cached, "cached"},   {NodeStatus::partial, "partial"},
      {NodeStatus::failed, "failed"},     {NodeStatus::skipped, "skipped"}, {NodeStatus::disabled, "disabled"},
      {NodeStatus::excluded, "excluded"},
  };
  for (const auto& [status, text] : node_statuses) {
    ExecutionResult result = sample_result();
    result.nodes[0].status = status;
    EXPECT_EQ(result.to_public_dict()["nodes"]["bild-ü"]["status"], text);
  }
  for (const auto& [status, text] : {std::pair{RunStatus::done, "done"}, std::pair{RunStatus::partial, "partial"}}) {
    ExecutionResult result = sample_result();
    result.status = status;
    EXPECT_EQ(result.to_public_dict()["status"], text);
  }
}

TEST(ExecutionResult, OutputLooksUpNodeAndPort) {
  const ExecutionResult result = sample_result();
  EXPECT_EQ(result.output("bild-ü", "image"), std::vector<Value>{Value("v")});
  // One known node with an unknown port and one unknown node: both give the same error, so a
  // caller cannot tell from it which of the two was wrong.
  for (const auto& [node, port] : {std::pair{"bild-ü", "mask"}, std::pair{"missing", "image"}}) {
    EXPECT_EQ(outcome_of([&] { result.output(node, port); }), (Outcome{"KeyError", "Execution output does not exist"}));
  }
}

TEST(GraphEstimate, PublishesMoneyAndBudgetState) {
  GraphEstimate estimate;
  estimate.total_usd = core::Decimal::parse("2");
  // Equal to the total on purpose. Spending exactly the ceiling is allowed, and the total of
  // 2.000001 further down, one step of the published precision higher, exceeds it.
  estimate.budget_ceiling_usd = core::Decimal::parse("2");
  estimate.paid_nodes = {
      NodeEstimate{"n", "paid", "Paid", 3, 1, 2, core::Decimal::parse("2"), core::Decimal::parse("3"), true}};
  // All three items are cached, so nothing is left to run and will_execute is published as false.
  // It is not given here but follows from the two counts.
  estimate.execution_nodes = {NodeExecutionEstimate{"n", "paid", 3, 3, true}};
  EXPECT_FALSE(estimate.exceeds_budget());
  EXPECT_EQ(estimate.to_public_dict(), json(R"({"exact": true, "total_usd": "2.000000",
      "budget_ceiling_usd": "2.000000", "exceeds_budget": false,
      "paid_nodes": [{"node_id": "n", "node_type": "paid", "label": "Paid", "item_count": 3, "cached_items": 1,
                      "billable_items": 2, "estimated_usd": "2.000000", "potential_usd": "3.000000", "exact": true}],
      "execution_nodes": [{"node_id": "n", "node_type": "paid", "item_count": 3, "cached_items": 3,
                           "will_execute": false, "exact": true}]})"));
  estimate.total_usd = core::Decimal::parse("2.000001");
  EXPECT_TRUE(estimate.exceeds_budget());
}

// A handle such as "tiles::2" picks a single item, counted from zero, so it yields T003. A slot
// past the end, an unknown port and an unknown node all give an empty list and no error.
TEST(SourcePortItems, HonoursSlotsInTheSourceHandle) {
  NodeOutputs<RuntimeItem> outputs;
  outputs["planner"]["tiles"] = {runtime_item(Value("T001")), runtime_item(Value("T002")), runtime_item(Value("T003"))};
  const struct {
    const char* handle;
    std::vector<std::string> values;
  } cases[] = {{"tiles", {"T001", "T002", "T003"}},
               {"tiles::0", {"T001"}},
               {"tiles::2", {"T003"}},
               {"tiles::5", {}},
               {"other", {}}};
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& item : source_port_items(outputs, edge_of("e", "planner", c.handle, "b", "image"))) {
      got.push_back(item.value.as_text());
    }
    EXPECT_EQ(got, c.values) << c.handle;
  }
  EXPECT_TRUE(source_port_items(outputs, edge_of("e", "missing", "tiles", "b", "image")).empty());
}

// Replay needs both the flag on the node type and a non-empty stored text. Empty text, null and a
// missing parameter, whose default is empty, all count as no answer.
TEST(EmbeddedTextReplay, NeedsATypeReplayingCachedTextAndAStoredAnswer) {
  const auto agent =
      define("test_agent", {port("prompt", PortType::TEXT)}, {port("text", PortType::TEXT)},
             {param("cached_text_result", ParamKind::TEXT, Value(""))}, [](auto& f) { f.replays_cached_text = true; });
  // Has the same parameter as the agent but not the flag, so a type is not treated as replaying
  // just because of a parameter name.
  const auto other = define("text_other", {port("prompt", PortType::TEXT)}, {port("text", PortType::TEXT)},
                            {param("cached_text_result", ParamKind::TEXT, Value(""))});
  const struct {
    const char* params;
    bool replays;
  } cases[] = {{R"({"cached_text_result": "An answer"})", true},
               {R"({"cached_text_result": ""})", false},
               {R"({"cached_text_result": null})", false},
               {R"({})", false}};
  for (const auto& c : cases) {
    const auto node = node_of(std::string(R"({"id": "a", "type": "test_agent", "params": )") + c.params + "}");
    EXPECT_EQ(uses_embedded_text_replay(*agent, node), c.replays) << c.params;
    // The node's own JSON still says test_agent; the definition passed in decides, not that text.
    EXPECT_FALSE(uses_embedded_text_replay(*other, node));
  }
}

// Judges a choice the way the catalogue's Upscale node does, by its text.
bool names_remacri(const Value& model) noexcept {
  // is_text has to come first so that as_text is asked only of text. The function is noexcept, so
  // an exception leaving it would end the program. A part of the text is enough: "4x_remacri" and
  // "remacri" both match.
  return model.is_text() && model.as_text().find("remacri") != std::string::npos;
}

TEST(RetiredUpscaleSelection, ChecksTheModelAndEveryOverrideEntry) {
  const auto upscale = define("test_upscale", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)},
                              {param("model", ParamKind::TEXT, Value("x4"))}, [](auto& f) {
                                f.selects_local_upscale_model = true;
                                // The judgement is supplied by the node type as a function
                                // pointer, next to the flag saying that the type selects a local
                                // model. Both are needed, and the two types below each lack
                                // something.
                                f.retired_model = &names_remacri;
                              });
  // The flag alone judges nothing retired.
  const auto unjudged =
      define("test_unjudged", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)},
             {param("model", ParamKind::TEXT, Value("x4"))}, [](auto& f) { f.selects_local_upscale_model = true; });
  // The same parameter on a type that selects no local model is not asked.
  const auto other = define("test_other", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)},
                            {param("model", ParamKind::TEXT, Value("x4"))});
  // One retired entry among the overrides is enough, even when the node's own model is fine. An
  // override that sets only other parameters, such as scale, does not count, and a missing model
  // is judged by no retired name.
  const struct {
    const char* node;
    bool retired;
  } cases[] = {
      {R"({"id": "u", "type": "test_upscale", "params": {"model": "4x_remacri"}})", true},
      {R"({"id": "u", "type": "test_upscale", "params": {"model": "x4"}})", false},
      {R"({"id": "u", "type": "test_upscale", "params": {}})", false},
      {R"({"id": "u", "type": "test_upscale", "params": {"model": "x4"}, "overrides": {"a.png": {"model": "remacri"}}})",
       true},
      {R"({"id": "u", "type": "test_upscale", "params": {"model": "x4"}, "overrides": {"a.png": {"scale": 2}}})",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retired_upscale_selection(*upscale, node_of(c.node)), c.retired) << c.node;
    EXPECT_FALSE(retired_upscale_selection(*unjudged, node_of(c.node)));
    EXPECT_FALSE(retired_upscale_selection(*other, node_of(c.node)));
  }
}

TEST(ExecutorErrors, CarryTheirKindsAndFacts) {
  const ExecutionShapeError shape("Bad shape", "quote_binding", "fal_image");
  EXPECT_STREQ(shape.kind(), "ExecutionShapeError");
  EXPECT_EQ(shape.diagnostic_validation_category(), "quote_binding");
  EXPECT_EQ(shape.diagnostic_operation(), "fal_image");
  // Category and operation are optional: without them the category is input_shape and the
  // operation is unset, not empty text.
  EXPECT_EQ(ExecutionShapeError("x").validation_category(), "input_shape");
  EXPECT_FALSE(ExecutionShapeError("x").operation().has_value());

  const BudgetExceededError budget(core::Decimal::parse("1"), core::Decimal::parse("1.01"));
  EXPECT_STREQ(budget.what(), "Graph budget ceiling would be exceeded");
  // The attempted amount is the second argument. The message names neither amount, so a caller has
  // to read them from the error.
  EXPECT_EQ(budget.attempted(), core::Decimal::parse("1.01"));
  EXPECT_STREQ(PaidConfirmationRequired().what(), "Paid node confirmation is required");
  // The estimate may be missing, so code that catches this error has to test the pointer before
  // using it.
  EXPECT_EQ(PaidConfirmationRequired().estimate(), nullptr);
  // Binding to a const reference keeps the temporary alive until the end of the test. The kind
  // must still name the concrete error when only the base type is known.
  const ExecutorError& base = HandlerOutputError("h");
  EXPECT_STREQ(base.kind(), "HandlerOutputError");
}

}  // namespace
}  // namespace tessary::executor
