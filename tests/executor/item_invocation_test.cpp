/*
 * Checks how one item of a node is invoked: cache lookup, payment confirmation, budget
 * reservation, handler call, spend recording and reuse of what an estimate planned. The first
 * tests cover pieces alone, namely the spend book, the fields of a spend record and the naming of
 * outputs after tiles. The rest drive an ItemInvoker through a fixture whose cache, spend book,
 * holder and event list are shared by the runs of a test, so the order of those runs matters: the
 * first may fill the cache that the second hits.
 */
#include "executor/item_invocation.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/value_shapes.hpp"
#include "support/graph_run_support.hpp"

namespace tessary::executor {
namespace {

using namespace tessary::executor::testing;
using core::Decimal;

// ---------------------------------------------------------------------------
// Money

TEST(SpendBook, ReservationsStopAtTheCeiling) {
  SpendBook book;
  // The holder starts with 0.60 already reserved, so the next 0.40 lands exactly on the ceiling of
  // 1.00.
  SpendHolder holder{Decimal::parse("0.60")};
  book.reserve(holder, Decimal::parse("0.40"), Decimal::parse("1.00"));  // equal is allowed
  EXPECT_EQ(book.reserved(holder), Decimal::parse("1.00"));
  try {
    book.reserve(holder, Decimal::parse("0.01"), Decimal::parse("1.00"));
    ADD_FAILURE() << "reserved past the ceiling";
  } catch (const BudgetExceededError& error) {
    // The error reports the total that would have resulted, 1.00 + 0.01, not the increment that
    // was asked for.
    EXPECT_EQ(error.attempted(), Decimal::parse("1.01"));
    EXPECT_EQ(error.ceiling(), Decimal::parse("1.00"));
    EXPECT_EQ(std::string(error.what()), "Graph budget ceiling would be exceeded");
  }
  // A refused reservation must leave the total as it was; otherwise later items would be charged
  // for work that never ran.
  EXPECT_EQ(book.reserved(holder), Decimal::parse("1.00"));
  book.give_back(holder, Decimal::parse("0.40"));
  EXPECT_EQ(book.reserved(holder), Decimal::parse("0.60"));
  book.add_session_spend(Decimal::parse("0.1"));
  book.add_session_spend(Decimal::parse("0.2"));
  // Holds exactly because the amounts are decimals; in binary floating point 0.1 + 0.2 does not
  // equal 0.3.
  EXPECT_EQ(book.session_spend_usd(), Decimal::parse("0.3"));
}

TEST(SpendRecords, EventIdsLabelsAndModels) {
  EXPECT_EQ(spend_event_id("job", "node", 2, std::string("a.png")), core::sha256_hex("job|node|2|a.png"));
  // A missing item key still leaves its separator, so the hashed text ends in "|".
  EXPECT_EQ(spend_event_id("session", "n", 0, std::nullopt), core::sha256_hex("session|n|0|"));
  // The first field scopes the id, so the same node and item index in two jobs give two separate
  // records.
  EXPECT_NE(spend_event_id("job-1", "n", 0, std::nullopt), spend_event_id("job-2", "n", 0, std::nullopt));

  const std::vector<std::pair<std::string, std::string>> labels = {
      {"fal_api_key", "FAL"},           {"openai_api_key", "OpenAI"},
      {"gemini_api_key", "Gemini"},     {"anthropic_api_key", "Anthropic"},
      {"krea_api_key", "Krea"},         {"recraft_api_key", "Recraft"},
      {"magnific_api_key", "Magnific"}, {"byteplus_api_key", "BytePlus"},
      {"weave_key", "Other"},           {"", "Other"},
  };
  // Key names outside the known ones, and the empty name, fall back to "Other".
  for (const auto& [key, label] : labels) EXPECT_EQ(provider_label(key), label) << key;

  auto by_param =
      define("chooser", {}, {port("out", PortType::TEXT)},
             {param("provider", ParamKind::TEXT, Value("openai")), param("model", ParamKind::TEXT, Value("")),
              param("engine", ParamKind::TEXT, Value("")), param("endpoint", ParamKind::TEXT, Value(""))},
             [](NodeDefinition::Fields& f) {
               // The secret is not fixed for this type: the value of "provider" is looked up in
               // the table to find which key the node needs.
               f.required_secret_param = "provider";
               f.required_secret_values = frozen(R"({"openai": "openai_api_key", "krea": "krea_api_key"})");
             });
  EXPECT_EQ(provider_key_name(*by_param, test::map({{"provider", Value("krea")}})), "krea_api_key");
  // A provider that the table does not list gives an empty key name, which provider_label above
  // turns into "Other".
  EXPECT_EQ(provider_key_name(*by_param, test::map({{"provider", Value("other")}})), "");
  EXPECT_EQ(provider_label(provider_key_name(*by_param, test::map({{"provider", Value("openai")}}))), "OpenAI");

  struct ModelCase {
    test::Fields params;
    std::string model;
  };
  // The first usable value among model, engine and endpoint wins, and null and empty text are
  // skipped: a null model and an empty engine lead to "fal-ai/x". A number is turned into text, so
  // 3 becomes "3". With none of them set, the definition's label is used.
  const std::vector<ModelCase> models = {
      {{{"model", Value("")}, {"engine", Value("turbo")}}, "turbo"},
      {{{"model", Value()}, {"engine", Value("")}, {"endpoint", Value("fal-ai/x")}}, "fal-ai/x"},
      {{{"model", Value("m1")}, {"engine", Value("turbo")}}, "m1"},
      {{{"model", Value(3)}}, "3"},
      {{}, "chooser label"},
  };
  for (const auto& c : models) EXPECT_EQ(spend_model(*by_param, test::map(c.params)), c.model);
}

// ---------------------------------------------------------------------------
// Tile names

Value named_image(const std::string& name, char hash = 'b') { return image_value(name, "/tmp/none.npy", hash); }

// Both the name member and its text must be there, since the lookup is dereferenced unchecked.
std::string name_of(const Value& value) { return text_of(*core::member_of(value, "name")); }

TEST(CarryTileReference, NamesOutputsAfterTheSourceTile) {
  const Row<RuntimeItem> tile_row = {{"image", runtime_item(named_image("T003"))}};
  struct Case {
    const char* name;
    Value output;
    TileNaming naming;
    std::string expected;
  };
  // The naming mode decides whether an output's own name survives: every_image replaces
  // "provider.png" with T003, while unnamed_images keeps "mine.png" and fills in only the empty
  // name.
  const std::vector<Case> cases = {
      {"generative node renames a named image", named_image("provider.png"), TileNaming::every_image, "T003"},
      {"other node keeps its own name", named_image("mine.png"), TileNaming::unnamed_images, "mine.png"},
      {"other node names an unnamed image", named_image(""), TileNaming::unnamed_images, "T003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mapping out = carry_tile_reference(tile_row, test::map({{"image", c.output}}), c.naming);
    EXPECT_EQ(name_of(*out.find("image")), c.expected);
  }

  // A collected packet: the second item carries the tile; lists are renamed
  // element by element and non-images stay as they are.
  const Row<RuntimeItem> packet_row = {
      {"images", Packet<RuntimeItem>{runtime_item(named_image("plain.png")), runtime_item(named_image("T005"))}}};
  const Mapping named =
      test::map({{"images", Value(core::List{named_image(""), Value("text")})}, {"note", Value("unchanged")}});
  const Mapping out = carry_tile_reference(packet_row, named, TileNaming::unnamed_images);
  const auto& list = out.find("images")->as_list();
  // "plain.png" comes first in the packet but is not a tile name, so the search has to go on to
  // T005.
  EXPECT_EQ(name_of(list[0]), "T005");
  EXPECT_EQ(list[1], Value("text"));
  EXPECT_EQ(*out.find("note"), Value("unchanged"));

  // No tile among the inputs: nothing changes.
  const Row<RuntimeItem> plain = {{"image", runtime_item(named_image("T1"))}};
  // "T1" does not count as a tile name, unlike T003 and T005. Even the mode that renames every
  // image then returns the mapping unchanged.
  EXPECT_EQ(carry_tile_reference(plain, named, TileNaming::every_image), named);
}

// ---------------------------------------------------------------------------
// Invocations

// A plan check that records the plans it sees.
class RecordingPlans : public ReviewedPlanChecker {
 public:
  // Mutable because the check it records from is a const method.
  mutable std::vector<Json> seen;
  void validate_canonical_execution_inputs(const Json* plan, std::string_view, const Mapping&, const Mapping&,
                                           std::string_view) const override {
    // A missing plan is recorded as JSON null, so the length of the list counts the checks made,
    // with or without a plan.
    seen.push_back(plan != nullptr ? *plan : Json(nullptr));
  }
};

class Invocations : public ::testing::Test {
 protected:
  // The store's folder lies inside `temp`, so `temp` has to stay declared ahead of `store`.
  Invocations() : store(temp / "cache") {}

  // The default tool resolver returns a fixed path without looking for the program, so the tests
  // do not depend on an installed ffmpeg. The invoker gets plain pointers to the fixture's entries
  // and spend book; invokers made in one test therefore share cache and reservations and must not
  // outlive the fixture.
  ItemInvoker invoker(std::shared_ptr<SpendingRecorder> recorder = nullptr, ToolResolver tools = nullptr) {
    if (!tools) tools = [](std::string_view, std::string_view) { return std::filesystem::path("/usr/bin/ffmpeg"); };
    return ItemInvoker(ItemInvoker::Services{&entries, &book, std::move(recorder), plans, tools, default_plan_prompt});
  }

  // One invocation handed what an estimate planned for its row.
  InvocationResult run_planned(const ItemInvoker& items, const NodeDefinition& definition, const graph::GraphNode& node,
                               const Row<RuntimeItem>& row, const PlannedInvocation& planned,
                               std::optional<std::string> item_key = std::nullopt) {
    const NodeContext::Emitter sink = [this](const ExecutionEvent& event) { events.push_back(event.kind()); };
    // `planned` is handed over by address, and a result that takes the plan over points into its
    // outputs. The caller must keep the plan alive for as long as it reads the result.
    return items.invoke(InvocationRequest{.definition = definition,
                                          .node = node,
                                          .row = row,
                                          .item_index = 0,
                                          .item_count = 1,
                                          .item_key = std::move(item_key),
                                          .job_context = &context,
                                          .sink = sink,
                                          .paid_confirmed = true,
                                          .ceiling = Decimal::parse("5"),
                                          .holder = holder,
                                          .planned = &planned,
                                          .compatibility = false});
  }

  // The defaults describe a run that may pay: confirmed, with a ceiling of 5. Tests for refusals
  // or cache hits change these. A `run_context` replaces the fixture's context, while events go to
  // the fixture's list either way.
  InvocationResult run(const ItemInvoker& items, const NodeDefinition& definition, const graph::GraphNode& node,
                       const Row<RuntimeItem>& row, bool confirmed = true, const char* ceiling = "5",
                       bool binding = false, const ExecutionContext* run_context = nullptr) {
    const NodeContext::Emitter sink = [this](const ExecutionEvent& event) { events.push_back(event.kind()); };
    // The same holder is used by each run of a test, so reservations add up across runs as they
    // would within one graph run.
    return items.invoke(InvocationRequest{.definition = definition,
                                          .node = node,
                                          .row = row,
                                          .item_index = 0,
                                          .item_count = 1,
                                          .item_key = std::nullopt,
                                          .job_context = run_context != nullptr ? run_context : &context,
                                          .sink = sink,
                                          .paid_confirmed = confirmed,
                                          .ceiling = Decimal::parse(ceiling),
                                          .holder = holder,
                                          .runtime_prompt_binding = binding});
  }

  test::TempDir temp{"item-invocation"};
  // The declaration order from here matters: the cache is built on the store and the recent
  // entries on the cache, so each must exist before the next.
  storage::CacheStore store;
  NodeCache cache{store};
  RecentCacheEntries entries{cache};
  SpendBook book;
  SpendHolder holder;
  RecordingContext context;
  std::shared_ptr<RecordingPlans> plans = std::make_shared<RecordingPlans>();
  std::vector<std::string> events;
};

// Builds a paid node type that returns its prompt and counts handler runs through `calls`. The
// lambdas keep both pointers as they are, so the counter and the price text have to outlive the
// definition; the tests pass a local counter and string literals.
NodeDefinitionPtr paid_echo(int* calls, const char* price = "0.40") {
  return define("paid_echo", {port("prompt", PortType::TEXT)}, {port("text", PortType::TEXT)}, {},
                [calls, price](NodeDefinition::Fields& f) {
                  f.required_secret = "openai_api_key";
                  f.paid_estimator = [price](const Mapping&) { return Decimal::parse(price); };
                  f.handler = [calls](graph::NodeContext& context, const Mapping&, const Mapping& in) {
                    ++*calls;
                    context.emit("submitted");
                    // Two "submitted" events reach the sink, yet the test below finds a single
                    // ledger record, so the number of submissions does not decide what is
                    // recorded.
                    context.emit("submitted");  // recorded once all the same
                    return *in.find("prompt");
                  };
                });
}

TEST_F(Invocations, APaidMissIsReservedRecordedOnceAndAHitCostsNothing) {
  int calls = 0;
  const auto definition = paid_echo(&calls);
  const auto node = node_of(R"({"id": "P", "type": "paid_echo"})");
  const Row<RuntimeItem> row = {{"prompt", runtime_item(Value("hello"))}};
  auto ledger = std::make_shared<InMemorySpendingLedger>();
  context.own_job_id = "job-7";
  // The project name is empty and the project id absent. The record must fill them in as "No
  // Project" and an empty id.
  context.spending = Json{{"workflow_id", "w1"}, {"workflow_name", "Flow"}, {"project_name", ""}};
  const ItemInvoker items = invoker(ledger);

  const InvocationResult first = run(items, *definition, node, row);
  EXPECT_FALSE(first.cached);
  EXPECT_EQ(events, (std::vector<std::string>{"item_started", "submitted", "submitted", "item_completed"}));
  EXPECT_EQ(book.reserved(holder), Decimal::parse("0.40"));
  EXPECT_EQ(context.spends(), std::vector<double>{0.4});
  const auto records = ledger->records();
  ASSERT_EQ(records.size(), 1u);
  // The id is built from the context's own job id, with no item key because `run` passes none.
  EXPECT_EQ(records[0]["event_id"], spend_event_id("job-7", "P", 0, std::nullopt));
  EXPECT_EQ(records[0]["provider"], "OpenAI");
  EXPECT_EQ(records[0]["model"], "paid_echo label");
  EXPECT_EQ(records[0]["workflow_id"], "w1");
  EXPECT_EQ(records[0]["workflow_name"], "Flow");
  EXPECT_EQ(records[0]["project_id"], "");
  EXPECT_EQ(records[0]["project_name"], "No Project");

  events.clear();
  // No confirmation and a ceiling of 0, although 0.40 is already reserved: a miss would be refused
  // on either count, so this passes only if a hit skips both checks.
  const InvocationResult second = run(items, *definition, node, row, /*confirmed=*/false, "0");
  EXPECT_TRUE(second.cached);
  EXPECT_EQ(second.key, first.key);
  EXPECT_EQ(events, (std::vector<std::string>{"item_started", "item_cached"}));
  EXPECT_EQ(calls, 1);
  // The hit neither adds to the reservation nor gives the first one back.
  EXPECT_EQ(book.reserved(holder), Decimal::parse("0.40"));
  EXPECT_EQ(ledger->records().size(), 1u);
}

TEST_F(Invocations, AnUnconfirmedOrOverBudgetMissNeverCallsItsHandler) {
  int calls = 0;
  const auto definition = paid_echo(&calls);
  const auto node = node_of(R"({"id": "P", "type": "paid_echo"})");
  const Row<RuntimeItem> row = {{"prompt", runtime_item(Value("hello"))}};
  const ItemInvoker items = invoker();
  EXPECT_EQ(test::outcome_of([&] { run(items, *definition, node, row, false); }),
            (test::Outcome{"PaidConfirmationRequired", "Paid node confirmation is required"}));
  // 4.70 plus the price of 0.40 makes 5.10, just over the ceiling of 5. The value is set directly
  // so that no earlier paid run is needed, which would have filled the cache.
  holder.reserved = Decimal::parse("4.70");
  EXPECT_EQ(test::outcome_of([&] { run(items, *definition, node, row, true, "5"); }).kind, "BudgetExceededError");
  EXPECT_EQ(holder.reserved, Decimal::parse("4.70"));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(context.spends().empty());
}

TEST_F(Invocations, APaidItemOfZeroCostIsStillRecorded) {
  int calls = 0;
  const auto definition = paid_echo(&calls, "0");
  const auto node = node_of(R"({"id": "P", "type": "paid_echo"})");
  auto ledger = std::make_shared<InMemorySpendingLedger>();
  // Run without confirmation: a price of zero does not ask for it, but the item still gets its
  // record.
  run(invoker(ledger), *definition, node, {{"prompt", runtime_item(Value("x"))}}, false);
  ASSERT_EQ(ledger->records().size(), 1u);
  EXPECT_EQ(ledger->records()[0]["amount_usd"], 0.0);
  // The context was given no job id here, so the event id is scoped to "session".
  EXPECT_EQ(ledger->records()[0]["event_id"], spend_event_id("session", "P", 0, std::nullopt));
}

// A recorder that always fails.
class BrokenLedger : public SpendingRecorder {
 public:
  bool record(const Json&) override { throw OSError("disk full"); }
};

TEST_F(Invocations, ASpendingRecorderFailureIsLoggedAndTheItemGoesOn) {
  int calls = 0;
  const auto definition = paid_echo(&calls);
  const auto node = node_of(R"({"id": "P", "type": "paid_echo"})");
  const ItemInvoker items = invoker(std::make_shared<BrokenLedger>());
  const InvocationResult result = run(items, *definition, node, {{"prompt", runtime_item(Value("x"))}});
  EXPECT_EQ(*result.outputs.find("text"), Value("x"));
  // The spend still reaches the context although the ledger failed, so the job's running total
  // does not depend on the recorder.
  EXPECT_EQ(context.spends(), std::vector<double>{0.4});
  bool logged = false;
  // The failure is looked for among the events of the context, since it is logged there and not
  // sent through the run's sink.
  for (const auto& [kind, fields] : context.events()) {
    if (kind == "log") {
      logged = true;
      EXPECT_EQ(fields["message"], "Spending Check could not record this estimate: disk full");
    }
  }
  EXPECT_TRUE(logged);
  // The run's own sink never saw the log line.
  EXPECT_EQ(std::count(events.begin(), events.end(), "log"), 0);
}

TEST_F(Invocations, TheReviewedPlanIsBoundToTheRunTimePrompt) {
  int calls = 0;
  const auto definition = paid_echo(&calls);
  const auto node = node_of(R"({"id": "P", "type": "paid_echo"})");
  // The plan starts with the prompt "frozen". Binding is expected to put the prompt that arrived
  // from upstream in its place and leave the other fields alone.
  context.plan = Json{{"node_id", "P"}, {"operation", "op"}, {"provider_inputs", {{"prompt", "frozen"}}}};
  const ItemInvoker items = invoker();
  // The spaces around the prompt show that the bound text is trimmed.
  run(items, *definition, node, {{"prompt", runtime_item(Value("  written upstream "))}}, true, "5", true);
  // A different prompt makes this a separate item. With binding off the check must see "frozen"
  // again, which also shows that the first run changed a copy and not the context's plan.
  run(items, *definition, node, {{"prompt", runtime_item(Value("other"))}}, true, "5", false);
  ASSERT_EQ(plans->seen.size(), 2u);
  EXPECT_EQ(plans->seen[0]["provider_inputs"]["prompt"], "written upstream");
  EXPECT_EQ(plans->seen[0]["operation"], "op");
  EXPECT_EQ(plans->seen[1]["provider_inputs"]["prompt"], "frozen");
}

TEST_F(Invocations, VideoNodesThatRenderForTheirPlanNeedFfmpegFirst) {
  int calls = 0;
  const auto definition = define("test_video", {}, {port("text", PortType::TEXT)}, {}, [&](NodeDefinition::Fields& f) {
    f.renders_video_for_plan = true;
    f.handler = [&](graph::NodeContext&, const Mapping&, const Mapping&) {
      ++calls;
      return Value("x");
    };
  });
  const auto node = node_of(R"({"id": "V", "type": "test_video"})");
  // This resolver throws for any tool, so a run that gets as far as its handler would prove that
  // ffmpeg was not asked for.
  const ItemInvoker items = invoker(nullptr, [](std::string_view name, std::string_view) -> std::filesystem::path {
    throw RuntimeError(std::string(name) + " is unavailable.");
  });
  EXPECT_EQ(test::outcome_of([&] { run(items, *definition, node, {}); }),
            (test::Outcome{"RuntimeError", "ffmpeg is unavailable."}));
  EXPECT_TRUE(events.empty());  // before the cache is even consulted
  EXPECT_EQ(calls, 0);
}

TEST_F(Invocations, AnExportRunWithoutSideEffectsIsNotStored) {
  TestServices services;
  // The two contexts differ only in whether their services allow side effects; the fixture's own
  // context serves as a third kind of run.
  const RecordingContext writing(services.services(true));
  const RecordingContext previewing(services.services(false));
  int calls = 0;
  // Written as a field setter so that the exporting and the plain type share one handler and one
  // counter. Each rise in `calls` below therefore stands for one miss.
  const auto counting = [&](NodeDefinition::Fields& f) {
    f.handler = [&](graph::NodeContext&, const Mapping&, const Mapping& in) {
      ++calls;
      return *in.find("text");
    };
  };
  const auto exporter = define("file_writer", {port("text", PortType::TEXT)}, {port("text", PortType::TEXT)}, {},
                               [&](NodeDefinition::Fields& f) {
                                 counting(f);
                                 f.exports_files = true;
                               });
  const auto node = node_of(R"({"id": "W", "type": "file_writer"})");
  const Row<RuntimeItem> row = {{"text", runtime_item(Value("hello"))}};
  const ItemInvoker items = invoker();
  // Each call is a real run that may fill the cache, so the checks below depend on their order.
  const auto cached = [&](const ExecutionContext* where) {
    return run(items, *exporter, node, row, true, "5", false, where).cached;
  };

  // Previews and runs without services write no file, so they store nothing
  // that a writing run could take for its own result.
  EXPECT_FALSE(cached(&previewing));
  EXPECT_FALSE(cached(&previewing));
  EXPECT_FALSE(cached(&context));
  EXPECT_EQ(calls, 3);
  // The first writing run runs the handler; its entry serves every later run.
  EXPECT_FALSE(cached(&writing));
  EXPECT_TRUE(cached(&writing));
  // Reading is not restricted the way storing is: a preview may use the entry that a writing run
  // left behind.
  EXPECT_TRUE(cached(&previewing));
  EXPECT_EQ(calls, 4);

  // Any other type is stored whatever the run allows.
  const auto plain = define("plain_echo", {port("text", PortType::TEXT)}, {port("text", PortType::TEXT)}, {}, counting);
  const auto plain_node = node_of(R"({"id": "E", "type": "plain_echo"})");
  // The order is reversed for the plain type: the preview runs first and stores its result, and
  // the writing run hits it. That makes one handler call, taking the count from 4 to 5.
  EXPECT_FALSE(run(items, *plain, plain_node, row, true, "5", false, &previewing).cached);
  EXPECT_TRUE(run(items, *plain, plain_node, row, true, "5", false, &writing).cached);
  EXPECT_EQ(calls, 5);
}

// What an estimate would have planned for `row` of `node`: its keys and the
// entry it found, remembered for the key (the store itself stays empty, so
// only a plan that is taken over can be a hit).
PlannedInvocation plan_for(const NodeDefinition& definition, const graph::GraphNode& node, const Row<RuntimeItem>& row,
                           const Mapping& found) {
  // No item key and no per-item entry, which matches a run whose item_key is empty. A run with a
  // key must not accept this plan.
  const ItemParameters parameters = item_override(definition, node, std::nullopt, Mapping{});
  const std::vector<std::string> upstream = input_hashes(definition, row);
  const auto [inputs, driven] = split_driven_inputs(raw_inputs(row));
  // The key is computed from the row's real parameters, upstream hashes and inputs, so it is the
  // one the invocation would reach by itself.
  const std::string key = cache_key(definition, parameters.params, parameters.override_entry, upstream, inputs).key;
  PlannedInvocation planned{
      .node = node,
      .item_key = std::nullopt,
      .driven_params = false,
      .upstream = upstream,
      .compatibility_upstream = {},
      .params = parameters.params,
      .override_entry = parameters.override_entry,
      .key = key,
      .compatibility_keys = {key, key},
      .cached_outputs = std::make_shared<const CachedOutputs>(key, "/nonexistent/entry.json", definition, found),
      .outputs = {}};
  // One planned item for the "text" port, carrying the value found. After a takeover the result
  // points at this very map, so a test can compare addresses.
  planned.outputs["text"].push_back(
      PlanItem{*found.find("text"), digest_of('e'), {digest_of('e'), digest_of('e')}, std::nullopt, true});
  return planned;
}

TEST_F(Invocations, AMatchingPlanIsTakenOverWithoutLookingAgain) {
  int calls = 0;
  const auto definition = define("echo", {port("text", PortType::TEXT)}, {port("text", PortType::TEXT)},
                                 {param("mode", ParamKind::TEXT, Value("plain"))}, [&](NodeDefinition::Fields& f) {
                                   f.handler = [&](graph::NodeContext&, const Mapping&, const Mapping& in) {
                                     ++calls;
                                     return *in.find("text");
                                   };
                                 });
  const auto node = node_of(R"({"id": "E", "type": "echo", "params": {"mode": "loud"}})");
  const Row<RuntimeItem> row = {{"text", runtime_item(Value("hello"), 'a')}};
  // The planned text differs from the "hello" that the handler would return, so the output alone
  // tells which path was taken.
  const PlannedInvocation planned = plan_for(*definition, node, row, test::map({{"text", Value("from the plan")}}));

  const InvocationResult result = run_planned(invoker(), *definition, node, row, planned);
  EXPECT_TRUE(result.cached);
  EXPECT_EQ(result.key, planned.key);
  EXPECT_EQ(*result.outputs.find("text"), Value("from the plan"));
  // An address comparison: the result refers to the plan's own outputs and does not copy them.
  EXPECT_EQ(result.planned_items, &planned.outputs);
  EXPECT_EQ(result.entry, planned.cached_outputs);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"item_started", "item_cached"}));
  // The reviewed-plan check still saw the item.
  EXPECT_EQ(plans->seen.size(), 1u);
}

TEST_F(Invocations, APlanMadeOfAnythingElseIsRecomputed) {
  int calls = 0;
  const auto definition = define("echo", {port("text", PortType::TEXT)}, {port("text", PortType::TEXT)},
                                 {param("mode", ParamKind::TEXT, Value("plain"))}, [&](NodeDefinition::Fields& f) {
                                   f.handler = [&](graph::NodeContext&, const Mapping&, const Mapping& in) {
                                     ++calls;
                                     return *in.find("text");
                                   };
                                 });
  const auto node = node_of(R"({"id": "E", "type": "echo", "params": {"mode": "loud"}})");
  const Row<RuntimeItem> row = {{"text", runtime_item(Value("hello"), 'a')}};
  // The key depends on the node and the row, not on the output text, so any found value will do
  // here.
  const std::string actual_key = plan_for(*definition, node, row, test::map({{"text", Value("x")}})).key;
  // Each plan below differs from what the invocation sees in one respect;
  // its parameters are changed as well, so a plan taken over wrongly would
  // be a hit under its own (actual) key.
  const auto changed = [&](const std::function<void(PlannedInvocation&)>& edit) {
    PlannedInvocation planned = plan_for(*definition, node, row, test::map({{"text", Value("from the plan")}}));
    // Changed after the key was computed, so the plan keeps the actual key while its parameters no
    // longer fit it.
    planned.params.set("mode", Value("quiet"));
    edit(planned);
    return planned;
  };
  struct Case {
    const char* name;
    PlannedInvocation planned;
    std::optional<std::string> item_key;
  };
  const std::vector<Case> cases = {
      {"another node object", changed([&](PlannedInvocation& p) {
         // Parsed from the same JSON, so its content is equal but it is a separate object. A plan
         // holding the node it was built from is accepted in the test above, while equal content
         // alone is not enough.
         p.node = node_of(R"({"id": "E", "type": "echo", "params": {"mode": "loud"}})");
       }),
       std::nullopt},
      {"values drove its parameters", changed([](PlannedInvocation& p) { p.driven_params = true; }), std::nullopt},
      {"another item key", changed([](PlannedInvocation& p) { p.item_key = "a.png"; }), std::nullopt},
      {"the run's own item key", changed([](PlannedInvocation&) {}), std::string("a.png")},
      {"other upstream hashes", changed([](PlannedInvocation& p) {
         // Puts the mode back to the node's own "loud", so the upstream hash, b where the row has
         // a, is the only thing left that differs.
         p.params.set("mode", Value("loud"));
         p.upstream = {digest_of('b')};
       }),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    // The counter runs on across the cases, so each one compares with its own starting point.
    const int before = calls;
    const InvocationResult result = run_planned(invoker(), *definition, node, row, c.planned, c.item_key);
    EXPECT_FALSE(result.cached);
    EXPECT_EQ(calls, before + 1);
    // The handler's text and not "from the plan": the output was recomputed.
    EXPECT_EQ(*result.outputs.find("text"), Value("hello"));
    EXPECT_EQ(result.planned_items, nullptr);
    // `actual_key` was worked out without an item key, so it is compared only for the runs that
    // have none.
    if (!c.item_key) {
      EXPECT_EQ(result.key, actual_key);
    }
    // The cases run the same node and row, so a stored result of one would make the next a cache
    // hit and hide whether its plan was refused.
    store.purge();
  }
}

}  // namespace
}  // namespace tessary::executor
